#include "plugin/kr40_provider.h"

#include "kr40/kr40.h"

template class UniDataDevice<KR40_Data_t, SPModbus, kr40::kDataId>;

KR40Provider::~KR40Provider() = default;

VornSPDevice* KR40Provider::create() const {
  return new KR40();
}

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

// The host looks this up by its plain name and calls it from C++, so the C++
// return type is what the host expects.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
  return {std::make_shared<KR40Provider>()};
}
