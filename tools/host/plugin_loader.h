#pragma once
// Loads a plug-in as the gateway does: dlopen, the exported get_providers, a device from
// the first serial-device provider. Each failure has its own message.
#include <memory>
#include <string>
#include <vector>

#include "provider.h"

class SMDSPDevice;

class PluginLoader {
 public:
  PluginLoader() = default;
  ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  bool load(const std::string& path, std::string* error);
  // A new device, owned by the caller; nullptr with `error` set on failure.
  SMDSPDevice* create(std::string* error) const;
  // Drops the providers and unloads the library; every device must be deleted first.
  void unload();

 private:
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
  std::string path_;
};

// The default plug-in: run from the build tree, the one that tree built; installed, the
// one in the installed plug-in directory.
std::string default_plugin_path();
// The directory of the running program.
std::string program_directory();
