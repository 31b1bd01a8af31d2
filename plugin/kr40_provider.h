#pragma once

#include <memory>
#include <vector>

#include "host/provider.h"

class KR40Provider : public VornSPDeviceProvider {
 public:
  ~KR40Provider() override;
  VornSPDevice* create() const override;
};

extern "C" std::vector<std::shared_ptr<Provider>> get_providers();
