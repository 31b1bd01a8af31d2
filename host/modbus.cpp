#include "host/modbus.h"

#include <algorithm>

#include "host/diagnostics.h"

namespace {

bool request_fits(const ModbusRequest& request) {
  if (request.address < 0 || request.address > 0xFFFF) return false;
  switch (request.function) {
    case ModbusFunction::read_coils:
    case ModbusFunction::read_discrete_inputs:
      return request.count >= 1 && request.count <= kMaxReadBits;
    case ModbusFunction::read_holding_registers:
    case ModbusFunction::read_input_registers:
      return request.count >= 1 && request.count <= kMaxReadRegisters;
    case ModbusFunction::write_single_coil:
    case ModbusFunction::write_single_register:
      return request.count == 1;
    case ModbusFunction::write_multiple_registers:
      return request.count >= 1 && request.count <= kMaxWriteRegisters;
  }
  return false;
}

SPModbus::tab_type table_of(ModbusFunction function) {
  switch (function) {
    case ModbusFunction::read_coils:
    case ModbusFunction::write_single_coil:
      return SPModbus::TAB_BITS;
    case ModbusFunction::read_discrete_inputs:
      return SPModbus::TAB_INPUT_BITS;
    case ModbusFunction::read_input_registers:
      return SPModbus::TAB_INPUT_REGISTERS;
    default:
      return SPModbus::TAB_REGISTERS;
  }
}

}  // namespace

// Receives the link's answers for the device; kept out of the device's own
// class so that the framework's virtual operations stay as they are.
class SPModbus::Inbox final : public ModbusClient {
 public:
  explicit Inbox(SPModbus& owner) : owner_(owner) {}
  bool wants(std::uint64_t ticket) const override { return ticket == owner_.latest_ticket_; }
  void receive(std::uint64_t ticket, const ModbusRequest& request,
               const ModbusReply& reply) override {
    owner_.deliver(ticket, request, reply);
  }

 private:
  SPModbus& owner_;
};

SPModbus::SPModbus() : inbox_(std::make_unique<Inbox>(*this)) {}

SPModbus::~SPModbus() {
  Detach();
}

void SPModbus::Detach() {
  ++latest_ticket_;
  if (link_) link_->detach(*inbox_);
}

void SPModbus::SetLink(std::shared_ptr<ModbusLink> link) {
  Detach();
  link_ = std::move(link);
}

int SPModbus::InitSetting(const Json::Value& settings) {
  return VornSPDevice::InitSetting(settings);
}

bool SPModbus::IsProcessing() const {
  return waiting_.load(std::memory_order_acquire);
}

bool SPModbus::OpenPort() {
  VornSPDevice::OpenPort();
  return link_ != nullptr;
}

int SPModbus::on_error() {
  print_line("SPModbus get error");
  return 0;
}

int SPModbus::modbus_read_bits(int address, int count) {
  return issue(ModbusFunction::read_coils, address, count, nullptr);
}
int SPModbus::modbus_read_input_bits(int address, int count) {
  return issue(ModbusFunction::read_discrete_inputs, address, count, nullptr);
}
int SPModbus::modbus_read_registers(int address, int count) {
  return issue(ModbusFunction::read_holding_registers, address, count, nullptr);
}
int SPModbus::modbus_read_input_registers(int address, int count) {
  return issue(ModbusFunction::read_input_registers, address, count, nullptr);
}
int SPModbus::modbus_write_bit(int address, int value) {
  const unsigned short state = value ? 1 : 0;
  return issue(ModbusFunction::write_single_coil, address, 1, &state);
}
int SPModbus::modbus_write_register(int address, int value) {
  const auto word = static_cast<unsigned short>(value);
  return issue(ModbusFunction::write_single_register, address, 1, &word);
}
int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
  return issue(ModbusFunction::write_multiple_registers, address, count, values);
}

int SPModbus::issue(ModbusFunction function, int address, int count, const unsigned short* values) {
  // Devices may issue from several threads at once (a round's answer, a
  // command), so each thread keeps its own request; its write values are zero
  // between exchanges: only a write fills the words it sends, and they are
  // zeroed again once the link has taken its copy.
  thread_local ModbusRequest kept;
  ModbusRequest& request = kept;
  request.function = function;
  request.slave = static_cast<int>(address_);
  request.address = address + address_offset_;
  request.count = count;
  const std::uint64_t ticket = latest_ticket_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!request_fits(request) || (request.is_write() && values == nullptr)) {
    ModbusReply refused;
    refused.error = LinkError::bad_answer;
    refused.detail = "request does not fit a Modbus frame";
    const ModbusRequest asked = request;  // process_payload may issue the next one
    deliver(ticket, asked, refused);
    return 0;
  }
  if (!link_) {
    ModbusReply unlinked;
    unlinked.error = LinkError::io;
    unlinked.detail = "device has no link";
    ModbusRequest asked = request;
    if (asked.is_write()) std::copy(values, values + count, asked.values.begin());
    deliver(ticket, asked, unlinked);
    return 0;
  }
  waiting_.store(true, std::memory_order_release);
  if (!request.is_write()) {
    link_->submit(*inbox_, ticket, request);
    return 1;
  }
  std::copy(values, values + count, request.values.begin());
  link_->submit(*inbox_, ticket, request);
  std::fill_n(request.values.begin(), count, std::uint16_t{0});
  return 1;
}

void SPModbus::deliver(std::uint64_t ticket, const ModbusRequest& request,
                       const ModbusReply& reply) {
  const auto lock = LockExchanges();
  if (ticket != latest_ticket_) return;  // a newer request of this device superseded it
  waiting_.store(false, std::memory_order_release);
  const auto host = controller();
  ModbusReply failure;
  failure.error = LinkError::bad_answer;
  if (reply.ok() && unpack(request, reply, failure.detail)) {
    const bool block_write = request.function == ModbusFunction::write_multiple_registers;
    process_payload(table_of(request.function), block_write ? 2 : request.count);
    if (host) host->OnExchangeDone(*this, request);
    return;
  }
  if (host) host->OnExchangeFailed(*this, request, reply.ok() ? failure : reply);
  on_error();
}

bool SPModbus::unpack(const ModbusRequest& request, const ModbusReply& reply, std::string& why) {
  const auto count = static_cast<std::size_t>(request.count);
  switch (request.function) {
    case ModbusFunction::read_coils:
    case ModbusFunction::read_discrete_inputs:
      if (reply.bits.size() != count) {
        why = "answer carries " + std::to_string(reply.bits.size()) + " bits, " +
              std::to_string(count) + " asked";
        return false;
      }
      for (std::size_t i = 0; i < count; ++i) bit_results_[i] = reply.bits[i] ? 1 : 0;
      return true;
    case ModbusFunction::read_holding_registers:
    case ModbusFunction::read_input_registers:
      if (reply.registers.size() != count) {
        why = "answer carries " + std::to_string(reply.registers.size()) + " registers, " +
              std::to_string(count) + " asked";
        return false;
      }
      std::copy(reply.registers.begin(), reply.registers.end(), register_results_);
      return true;
    case ModbusFunction::write_single_coil:
      if (reply.echo[0] != request.address || (reply.echo[1] != 0xFF00 && reply.echo[1] != 0)) {
        why = "coil write echo is not a coil state at the address written";
        return false;
      }
      register_results_[0] = reply.echo[1] == 0xFF00 ? 1 : 0;
      return true;
    case ModbusFunction::write_single_register:
      if (reply.echo[0] != request.address) {
        why = "register write echo names another address";
        return false;
      }
      register_results_[0] = reply.echo[1];
      return true;
    case ModbusFunction::write_multiple_registers:
      if (reply.echo[0] != request.address) {
        why = "block write echo names another address";
        return false;
      }
      register_results_[0] = static_cast<std::uint16_t>(ModbusFunction::write_multiple_registers);
      register_results_[1] = reply.echo[1];
      return true;
  }
  return false;
}
