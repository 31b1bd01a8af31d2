#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The transport side of the Modbus master. A link carries one request at a time
// to a unit and hands the unit's answer back to the client that issued it. Our
// links are libmodbus RTU and TCP; tests use a scripted link.

enum class ModbusFunction : std::uint8_t {
  read_coils = 0x01,
  read_discrete_inputs = 0x02,
  read_holding_registers = 0x03,
  read_input_registers = 0x04,
  write_single_coil = 0x05,
  write_single_register = 0x06,
  write_multiple_registers = 0x10,
};

constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteRegisters = 123;

struct ModbusRequest {
  ModbusFunction function = ModbusFunction::read_holding_registers;
  int slave = 1;
  int address = 0;                                         // start address, as the device named it
  int count = 0;                                           // items to read, or values to write
  std::array<std::uint16_t, kMaxWriteRegisters> values{};  // what a write sends

  bool is_write() const {
    return function == ModbusFunction::write_single_coil ||
           function == ModbusFunction::write_single_register ||
           function == ModbusFunction::write_multiple_registers;
  }
};

enum class LinkError {
  none,
  timeout,      // no answer in time
  crc,          // answer damaged on the line
  exception,    // the unit answered with a Modbus exception
  wrong_slave,  // the answer came from another unit
  bad_answer,   // the answer does not fit the request (size, echo)
  io,           // the port or connection failed
};

const char* to_string(LinkError error);

struct ModbusReply {
  LinkError error = LinkError::none;
  int exception_code = 0;  // with LinkError::exception
  std::string detail;      // the link's own words on a failure
  // A read: the values read, one per item (bits 0 or 1).
  std::vector<std::uint8_t> bits;
  std::vector<std::uint16_t> registers;
  // A write: the two words the unit echoed, taken from its answer frame: the
  // address, then the coil state (0xFF00 or 0), the register value, or the
  // count of registers written.
  std::array<std::uint16_t, 2> echo{};

  bool ok() const { return error == LinkError::none; }
};

// The side of an exchange that waits for its answer (the Modbus master of one
// device). Each request carries a ticket; only the client's latest one counts.
class ModbusClient {
 public:
  virtual bool wants(std::uint64_t ticket) const = 0;
  virtual void receive(std::uint64_t ticket, const ModbusRequest& request,
                       const ModbusReply& reply) = 0;

 protected:
  ~ModbusClient() = default;
};

class ModbusLink {
 public:
  virtual ~ModbusLink() = default;
  // Queues one request. The link answers it later, on its own thread or from a
  // test, through client.receive, unless it is a read that the client no longer
  // wants by the time it would go on the wire. The link keeps its own copy of
  // the request and never answers from within submit: the caller reuses it.
  virtual void submit(ModbusClient& client, std::uint64_t ticket, const ModbusRequest& request) = 0;
  // Drops the client's queued requests; once it returns, no answer is being or
  // will be delivered to the client.
  virtual void detach(ModbusClient& client) = 0;
};
