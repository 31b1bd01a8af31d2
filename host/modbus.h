#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/link.h"
#include "host/serial_device.h"

// The Modbus master of one device. Each read or write hands one request to the
// device's link; the answer comes back through receive(), which unpacks it into
// bit_results_ or register_results_ and only then calls process_payload. A
// failed exchange calls on_error and copies nothing. Only the answer to the
// device's latest request is delivered.
class SPModbus : public VornSPDevice {
 public:
  enum tab_type { TAB_BITS, TAB_INPUT_BITS, TAB_REGISTERS, TAB_INPUT_REGISTERS };

  SPModbus();
  ~SPModbus() override;
  SPModbus(const SPModbus&) = delete;
  SPModbus& operator=(const SPModbus&) = delete;

  int InitSetting(const Json::Value& settings) override;
  bool IsProcessing() const override;
  bool OpenPort() override;

  virtual int process_payload(tab_type table, unsigned count) = 0;
  virtual int on_error();

  int modbus_read_bits(int address, int count);
  int modbus_read_input_bits(int address, int count);
  int modbus_read_registers(int address, int count);
  int modbus_read_input_registers(int address, int count);
  int modbus_write_bit(int address, int value);
  int modbus_write_register(int address, int value);
  int modbus_write_registers(int address, int count, const unsigned short* values);

  // The transport this device talks through; set by the host before Init.
  void SetLink(std::shared_ptr<ModbusLink> link);
  const std::shared_ptr<ModbusLink>& link() const { return link_; }
  // Added to every start address on the wire: units differ on whether the
  // addresses of their map count from 0 or from 1.
  void SetAddressOffset(int offset) { address_offset_ = offset; }
  // Stops taking answers: the host calls it before it destroys the device.
  void Detach();
  // Answers are unpacked and handed to process_payload under this lock. A host
  // that starts a round or a command on another thread holds it across the
  // call, so that no answer slips in between the device setting its step and
  // issuing its request. Not to be held across Detach().
  std::unique_lock<std::recursive_mutex> LockExchanges() const {
    return std::unique_lock<std::recursive_mutex>(exchange_mutex_);
  }

 protected:
  std::atomic<int> request_step_{0};
  std::uint8_t bit_results_[kMaxReadBits] = {};
  std::uint16_t register_results_[kMaxReadRegisters] = {};

 private:
  class Inbox;
  int issue(ModbusFunction function, int address, int count, const unsigned short* values);
  void deliver(std::uint64_t ticket, const ModbusRequest& request, const ModbusReply& reply);
  // Copies an answer into the result buffers; false, with the reason, when it
  // does not fit the request.
  bool unpack(const ModbusRequest& request, const ModbusReply& reply, std::string& why);

  std::shared_ptr<ModbusLink> link_;
  int address_offset_ = 0;
  std::unique_ptr<Inbox> inbox_;
  std::atomic<std::uint64_t> latest_ticket_{0};
  std::atomic<bool> waiting_{false};
  mutable std::recursive_mutex exchange_mutex_;
};
