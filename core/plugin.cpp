#include "core/plugin.h"

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

// dlopen searches the library path for a bare name; a plug-in is always a
// file, and a bare name one in the working folder.
std::string as_file(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

// A file that is there and readable but has no ELF header.
bool readable_but_not_elf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  char magic[4] = {};
  file.read(magic, sizeof magic);
  return file.gcount() < static_cast<std::streamsize>(sizeof magic) ||
         std::memcmp(magic,
                     "\x7f"
                     "ELF",
                     sizeof magic) != 0;
}

}  // namespace

Plugin::Plugin(const std::string& path)
    : path_(path), handle_(dlopen(as_file(path).c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const std::string reason = dlerror();
    if (readable_but_not_elf(path)) {
      throw std::runtime_error("cannot load the plug-in: " + path + " is not a shared object");
    }
    throw std::runtime_error("cannot load the plug-in: " + reason);
  }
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
