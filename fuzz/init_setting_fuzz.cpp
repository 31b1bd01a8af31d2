// InitSetting with any JSON document, then a round and a snapshot under
// whatever scheme the settings chose.
#include "fuzz/fuzz_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json::Value settings;
  const char* text = reinterpret_cast<const char*>(data);
  if (!parse_json(text, text + size, settings)) return 0;

  FuzzRig rig;
  try {
    rig.device.InitSetting(settings);
  } catch (const Json::Exception&) {
    // A member that has no text form: the JSON library's exception passes out.
  }
  rig.full_round();
  rig.query(801, {}, 0, 1 << 16);
  return 0;
}
