#pragma once

#include <memory>
#include <vector>

#include "host/provider.h"

class KR40Provider : public VornSPDeviceProvider {
 public:
  ~KR40Provider() override;
  VornSPDevice* create() const override;
};

// Found by its plain name and called from C++, so it returns a C++ type.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" std::vector<std::shared_ptr<Provider>> get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
