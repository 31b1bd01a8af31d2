#include "kr40/kr40.h"

// Placeholder until the control commands land: every code goes to the base entry.
int KR40::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& retLen) {
  std::cout << "KR40::DeviceIoControl " << code << std::endl;
  return VornVDevice::DeviceIoControl(code, in, inLen, out, outLen, retLen);
}

int KR40::judge_control_answer() {
  return 1;
}
