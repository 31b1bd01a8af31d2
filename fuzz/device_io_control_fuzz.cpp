// DeviceIoControl with any code, any payload and length, any output buffer,
// between rounds and answers to the commands.
#include "fuzz/fuzz_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  FuzzRig rig;
  for (int op = 0; op < 64 && !input.empty(); ++op) {
    switch (input.pick(6)) {
      case 0:
        rig.full_round();
        break;
      case 1:
        rig.answer_truly();
        break;
      case 2:
        rig.answer_falsely(input);
        break;
      case 3:
        rig.change_unit(input);
        break;
      default:
        rig.call(input);
        break;
    }
  }
  return 0;
}
