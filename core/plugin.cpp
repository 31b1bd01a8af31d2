#include "core/plugin.h"

#include <dlfcn.h>

#include <stdexcept>

Plugin::Plugin(const std::string& path)
    : path_(path), handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr)
    throw std::runtime_error("cannot load the plug-in: " + std::string(dlerror()));
  const auto get_providers =
      reinterpret_cast<get_providers_fn>(dlsym(handle_, kGetProvidersSymbol));
  if (get_providers == nullptr) {
    const std::string reason = dlerror();
    dlclose(handle_);
    throw std::runtime_error("the plug-in " + path + " has no " + kGetProvidersSymbol + ": " +
                             reason);
  }
  providers_ = get_providers();
}

Plugin::~Plugin() {
  providers_.clear();
  dlclose(handle_);
}

std::unique_ptr<VornSPDevice> Plugin::create(const std::string& type) const {
  for (const auto& provider : providers_) {
    const auto* maker = dynamic_cast<const VornSPDeviceProvider*>(provider.get());
    if (maker == nullptr) continue;
    std::unique_ptr<VornSPDevice> device(maker->create());
    if (device && device->IsSupportDevice(type)) return device;
  }
  return nullptr;
}
