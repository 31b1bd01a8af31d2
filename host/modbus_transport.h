#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/bus_link.h"
#include "host/serial_device.h"

// Modbus RTU on a serial line and Modbus TCP, on libmodbus. The port is opened
// with the first request and, after it failed or the connection was lost,
// opened again with the next one; each change is told on standard error.

struct SerialLine {
  std::string device;
  int baud = 9600;
  EnumParity parity = PARITY_NONE;
  int data_bits = 8;
  int stop_bits = 1;
};

// Both throw std::invalid_argument when libmodbus refuses the settings.
std::unique_ptr<BusTransport> make_rtu_transport(const SerialLine& line,
                                                 std::chrono::milliseconds response_timeout);
std::unique_ptr<BusTransport> make_tcp_transport(const std::string& host, const std::string& port,
                                                 std::chrono::milliseconds response_timeout);
