#pragma once
// The providers a plug-in offers, as the host declares them: small factories of devices.
#include <memory>
#include <vector>

#include "smd_api.h"

class SMDSPDevice;

class SMD_API Provider {
 public:
  virtual ~Provider() = default;
};

class SMD_API SMDSPDeviceProvider : public Provider {
 public:
  ~SMDSPDeviceProvider() override = default;
  // A new device; the caller owns it and deletes it through its virtual destructor.
  virtual SMDSPDevice* create() const = 0;
};

// The entry every plug-in exports under this plain name.
using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
constexpr const char kGetProvidersSymbol[] = "get_providers";
