#pragma once

#include <memory>
#include <vector>

#include "host/serial_device.h"

class Provider {
 public:
  virtual ~Provider() = default;
};

class VornSPDeviceProvider : public Provider {
 public:
  ~VornSPDeviceProvider() override = default;
  virtual VornSPDevice* create() const = 0;
};

// The one entry point of a plug-in, looked up by this name.
using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
constexpr const char* kGetProvidersSymbol = "get_providers";
