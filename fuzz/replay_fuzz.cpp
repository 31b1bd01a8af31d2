// The history reader of vornhost's replay with any file: each whole record is
// handed to a device of its own as a cached record.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_input.h"
#include "kr40/record.h"
#include "core/plugin.h"
#include "core/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  silence_stdout();
  static const Plugin plugin(KR40_PLUGIN_PATH);
  static ReplayDecoder decoder(plugin, ReplayRequest{});
  const std::string history(reinterpret_cast<const char*>(data), size);
  std::ostringstream lines;
  try {
    replay_history(decoder, history, TimeRange{}, [&](const std::string& line) {
      lines << line;
      return true;
    });
  } catch (const std::runtime_error&) {
    // Not whole records: refused before anything is written.
    FUZZ_CHECK(size % sizeof(KR40_Data_t) != 0 && lines.str().empty());
    return 0;
  }
  // One line for each record.
  std::size_t count = 0;
  for (const char c : lines.str()) count += c == '\n';
  FUZZ_CHECK(count == size / sizeof(KR40_Data_t));
  return 0;
}
