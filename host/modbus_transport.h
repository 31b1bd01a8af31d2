#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/bus_link.h"
#include "host/serial_device.h"

// Modbus RTU on a serial line and Modbus TCP, on libmodbus. The port is opened
// with the first request and, after it failed or the connection was lost,
// opened again with the next one. Every answer is checked against its request
// before anything of it is taken (host/modbus_frames.h); an exchange lasts at
// most the response time-out from sending the request to the answer's last
// byte, whatever the unit sends. A stream that can no longer be trusted (an
// answer that is not the one awaited, a time-out on TCP, a line that does not
// go quiet) is closed and opened again with the next request.

struct SerialLine {
  std::string device;
  int baud = 9600;
  EnumParity parity = PARITY_NONE;
  int data_bits = 8;
  int stop_bits = 1;
};

// Who tells that the port cannot be opened, was lost or is open again.
enum class PortNotices {
  on_stderr,       // the transport, on standard error, promising another try with the next request
  left_to_caller,  // nobody: the caller has the reasons in each failed exchange's detail
};

// Why a serial port cannot be opened, and for a refusal the group to join.
std::string serial_open_failure(const std::string& device, int error);

// Both throw std::invalid_argument when libmodbus refuses the settings.
std::unique_ptr<BusTransport> make_rtu_transport(const SerialLine& line,
                                                 std::chrono::milliseconds response_timeout,
                                                 PortNotices notices = PortNotices::on_stderr);
std::unique_ptr<BusTransport> make_tcp_transport(const std::string& host, const std::string& port,
                                                 std::chrono::milliseconds response_timeout,
                                                 PortNotices notices = PortNotices::on_stderr);
