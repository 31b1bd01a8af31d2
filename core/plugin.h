#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"

// A device plug-in loaded by path (a bare name is a file in the working
// folder). Devices it made must be destroyed before it.
class Plugin {
 public:
  // Throws std::runtime_error with the loader's reason, or saying that the
  // file is not a shared object.
  explicit Plugin(const std::string& path);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // A new device of `type` from the first provider that makes one; null when
  // none does.
  std::unique_ptr<VornSPDevice> create(const std::string& type) const;

  // The path it was loaded from; its device types' profiles lie beside it.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_;
  std::vector<std::shared_ptr<Provider>> providers_;
};
