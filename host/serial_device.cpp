#include "host/serial_device.h"

int VornSPDevice::process(unsigned char*, unsigned) {
  return 0;
}
int VornSPDevice::SendData(const unsigned char*, unsigned) {
  return -1;
}
int VornSPDevice::SendParityData(const unsigned char*, unsigned, EnumParity) {
  return -1;
}
