/*
 * Opens a checked plug-in, calls its exported entry for the providers, and lets the first
 * serial-device provider make devices. load() must succeed before create() has a provider to ask.
 * The library stays mapped until unload() or the destructor, since providers and devices run code
 * that lives in it.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "plugin_elf_check.h"
#include "smd_sp_device.h"

PluginLoader::~PluginLoader() {
  unload();
}

bool PluginLoader::load(const std::string& path, std::string* error) {
  path_ = path;
  std::string unfit;
  if (!check_plugin_elf(path, &unfit)) {
    *error = "cannot load " + unfit;
    return false;
  }
  // A name without a slash would send dlopen through the library search path, to
  // another file than the one just checked.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  dlerror();
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    *error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown reason");
    return false;
  }
  // A symbol's value may itself be null, so dlerror() is what tells a failed lookup. It is emptied
  // first, or an older message would pass for this one's.
  dlerror();
  void* sym = dlsym(handle_, kGetProvidersSymbol);
  if (const char* why = dlerror()) {
    *error = std::string("no entry ") + kGetProvidersSymbol + " in " + path + ": " + why;
    // The handle stays open on this and the later failures; unload() closes it.
    return false;
  }
  if (sym == nullptr) {
    *error = std::string("entry ") + kGetProvidersSymbol + " of " + path + " is null";
    return false;
  }
  providers_ = reinterpret_cast<get_providers_fn>(sym)();
  if (providers_.empty()) {
    *error = path + " offers no provider";
    return false;
  }
  return true;
}

SMDSPDevice* PluginLoader::create(std::string* error) const {
  for (const auto& p : providers_) {
    if (auto* factory = dynamic_cast<SMDSPDeviceProvider*>(p.get())) {
      SMDSPDevice* device = factory->create();
      if (device == nullptr) *error = "the provider of " + path_ + " created no device";
      return device;
    }
  }
  *error = "no provider of " + path_ + " is a serial-device provider";
  return nullptr;
}

void PluginLoader::unload() {
  // Destroying the providers runs code of the library, so it must come before dlclose() unmaps
  // that code.
  providers_.clear();
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

std::string program_directory() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink() writes no terminating zero; the returned length bounds the text.
  std::string path(buf, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string default_plugin_path() {
#ifdef QM412C_INSTALLED_PLUGIN
  // The program of the build tree takes the plug-in of the build tree.
  if (program_directory() != QM412C_BUILD_TOOLS_DIR) {
    return program_directory() + "/" + QM412C_INSTALLED_PLUGIN;
  }
#endif
  return QM412C_PLUGIN_PATH;
}
