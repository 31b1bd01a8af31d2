// The response handler under any sequence of steps and answers: poll rounds
// started and cut off, true, false and failed answers, late answers, commands
// taking over the step, tags set by hand over buffers of any content, and
// records from a cache.
#include "fuzz/fuzz_rig.h"

namespace {

// Tags the device knows and their neighbours.
constexpr int kSteps[] = {0,   10,  11,  12,  15,  16,  20,  21,  22,  99,  100, 101,
                          102, 106, 110, 206, 210, 300, 310, 320, 801, 803, -1};

void deliver_by_hand(FuzzRig& rig, FuzzInput& input) {
  rig.device.request_step_ =
      input.flag() ? kSteps[input.pick(std::size(kSteps))] : input.take<std::int32_t>();
  const auto words = input.pick(kMaxReadRegisters + 1);
  for (std::size_t i = 0; i < words; ++i) {
    rig.device.register_results_[i] = input.take<std::uint16_t>();
  }
  const std::vector<std::uint8_t> bits = input.bytes(input.pick(kMaxReadBits + 1));
  std::copy(bits.begin(), bits.end(), rig.device.bit_results_);
  const auto table = static_cast<SPModbus::tab_type>(input.pick(4));
  rig.device.process_payload(table, input.take<std::uint32_t>());
}

void load_from_cache(FuzzRig& rig, FuzzInput& input) {
  const std::size_t length =
      input.flag() ? sizeof(KR40_Data_t) : input.pick(2 * sizeof(KR40_Data_t));
  std::vector<std::uint8_t> blob = input.bytes(length);
  blob.resize(length);
  rig.device.LoadFromCache(std::string(blob.begin(), blob.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  FuzzRig rig;
  rig.device.b_mode_ = static_cast<int>(input.pick(6));
  for (int op = 0; op < 256 && !input.empty(); ++op) {
    switch (input.pick(10)) {
      case 0:
        rig.device.RefreshStatus();
        break;
      case 1:
      case 2:
        rig.answer_truly();
        break;
      case 3:
        rig.answer_falsely(input);
        break;
      case 4:
        rig.change_unit(input);
        break;
      case 5:
        deliver_by_hand(rig, input);
        break;
      case 6:
        rig.call(input);
        break;
      case 7:
        rig.query(input.flag() ? 801 : 803, {}, 0, 1 << 16);
        break;
      case 8:
        load_from_cache(rig, input);
        break;
      default:
        rig.full_round();
        break;
    }
    rig.check_invariants();
  }
  return 0;
}
