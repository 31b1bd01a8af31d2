#pragma once

#include <atomic>
#include <cstdint>

#include "host/device.h"

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

// A device behind a serial port (or a link standing in for one).
class VornSPDevice : public VornVDevice {
 public:
  virtual int RefreshStatus() { return 1; }
  // Raw frames: this host speaks Modbus through links only, so there is no raw
  // port to hand bytes to.
  virtual int process(unsigned char* data, unsigned length);
  virtual bool IsProcessing() const { return false; }
  virtual bool IsStalled() const { return false; }
  virtual int SendData(const unsigned char* data, unsigned length);
  virtual int SendParityData(const unsigned char* data, unsigned length, EnumParity parity);
  virtual bool OpenPort() {
    port_open_ = true;
    return true;
  }
  virtual void ClosePort() { port_open_ = false; }
  // The line speed the device asks for, unless the site sets one.
  int BaudRate() const { return baud_rate_; }

 protected:
  int baud_rate_ = 9600;
  // A setting of the framework's serial layer that this host does not use.
  std::uint8_t serial_option_ = 0;
  // Commands open the port from whichever thread sends them.
  std::atomic<bool> port_open_{false};
};
