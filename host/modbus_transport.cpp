#include "host/modbus_transport.h"

#include <modbus.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kTcpHeader = 7;  // the MBAP header, unit identifier included

struct ContextDeleter {
  void operator()(modbus_t* context) const {
    modbus_close(context);
    modbus_free(context);
  }
};
using Context = std::unique_ptr<modbus_t, ContextDeleter>;

ModbusReply failure(LinkError error, std::string detail) {
  ModbusReply reply;
  reply.error = error;
  reply.detail = std::move(detail);
  return reply;
}

ModbusReply exception_reply(int code) {
  const bool known = code > 0 && code < MODBUS_EXCEPTION_MAX;
  ModbusReply reply =
      failure(LinkError::exception,
              "exception " + std::to_string(code) + " (" +
                  (known ? modbus_strerror(MODBUS_ENOBASE + code) : "unknown code") + ")");
  reply.exception_code = code;
  return reply;
}

// What libmodbus reported through errno after a failed exchange.
ModbusReply failure_from(int error, std::chrono::milliseconds timeout) {
  if (error == ETIMEDOUT) {
    return failure(LinkError::timeout,
                   "no answer within " + std::to_string(timeout.count()) + " ms");
  }
  if (error > MODBUS_ENOBASE && error < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) {
    return exception_reply(error - MODBUS_ENOBASE);
  }
  const std::string reason = modbus_strerror(error);
  switch (error) {
    case EMBBADCRC:
      return failure(LinkError::crc, reason);
    case EMBBADSLAVE:
      return failure(LinkError::wrong_slave, reason);
    case EMBBADDATA:
    case EMBBADEXC:
    case EMBUNKEXC:
    case EMBMDATA:
      return failure(LinkError::bad_answer, reason);
    default:
      return failure(LinkError::io, reason);
  }
}

std::uint16_t word_at(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

void push_word(std::vector<std::uint8_t>& bytes, int word) {
  bytes.push_back(static_cast<std::uint8_t>(word >> 8));
  bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

class LibmodbusTransport final : public BusTransport {
 public:
  LibmodbusTransport(Context context, std::string name, std::chrono::milliseconds timeout)
      : context_(std::move(context)), name_(std::move(name)), timeout_(timeout) {
    const auto ms = timeout.count();
    modbus_set_response_timeout(context_.get(), static_cast<std::uint32_t>(ms / 1000),
                                static_cast<std::uint32_t>(ms % 1000 * 1000));
  }

  ModbusReply exchange(const ModbusRequest& request) override {
    if (!open_) {
      if (modbus_connect(context_.get()) == -1) {
        const std::string reason = modbus_strerror(errno);
        if (!down_)
          std::cerr << name_ << ": cannot open (" << reason
                    << "); trying again with the next request" << std::endl;
        down_ = true;
        return failure(LinkError::io, "cannot open " + name_ + ": " + reason);
      }
      open_ = true;
      if (down_) std::cerr << name_ << ": open again" << std::endl;
      down_ = false;
    }
    if (modbus_set_slave(context_.get(), request.slave) == -1) {
      return failure(LinkError::bad_answer,
                     "slave " + std::to_string(request.slave) + " cannot be addressed");
    }
    return request.is_write() ? write(request) : read(request);
  }

 private:
  ModbusReply read(const ModbusRequest& request) {
    modbus_t* const context = context_.get();
    ModbusReply reply;
    int read = -1;
    switch (request.function) {
      case ModbusFunction::read_coils:
        reply.bits.resize(static_cast<std::size_t>(request.count));
        read = modbus_read_bits(context, request.address, request.count, reply.bits.data());
        break;
      case ModbusFunction::read_discrete_inputs:
        reply.bits.resize(static_cast<std::size_t>(request.count));
        read = modbus_read_input_bits(context, request.address, request.count, reply.bits.data());
        break;
      case ModbusFunction::read_holding_registers:
        reply.registers.resize(static_cast<std::size_t>(request.count));
        read =
            modbus_read_registers(context, request.address, request.count, reply.registers.data());
        break;
      case ModbusFunction::read_input_registers:
        reply.registers.resize(static_cast<std::size_t>(request.count));
        read = modbus_read_input_registers(context, request.address, request.count,
                                           reply.registers.data());
        break;
      default:
        return failure(LinkError::bad_answer, "not a read");
    }
    if (read == -1) return failed(errno);
    return reply;
  }

  // libmodbus's own write calls do not compare the unit's echo with the
  // request, so the write goes out raw and the echo is taken from the answer.
  ModbusReply write(const ModbusRequest& request) {
    modbus_t* const context = context_.get();
    const int function = static_cast<int>(request.function);
    std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(request.slave),
                                  static_cast<std::uint8_t>(function)};
    push_word(pdu, request.address);
    switch (request.function) {
      case ModbusFunction::write_single_coil:
        push_word(pdu, request.values[0] ? 0xFF00 : 0);
        break;
      case ModbusFunction::write_single_register:
        push_word(pdu, request.values[0]);
        break;
      case ModbusFunction::write_multiple_registers:
        push_word(pdu, request.count);
        pdu.push_back(static_cast<std::uint8_t>(2 * request.count));
        for (int i = 0; i < request.count; ++i) {
          push_word(pdu, request.values[static_cast<std::size_t>(i)]);
        }
        break;
      default:
        return failure(LinkError::bad_answer, "not a write");
    }
    // Whatever a late answer left on the line must not pass for this one's.
    modbus_flush(context);
    if (modbus_send_raw_request(context, pdu.data(), static_cast<int>(pdu.size())) == -1) {
      return failed(errno);
    }
    std::uint8_t answer[MODBUS_MAX_ADU_LENGTH];
    const int length = modbus_receive_confirmation(context, answer);
    if (length == -1) return failed(errno);
    const int header = modbus_get_header_length(context);
    // Over TCP the header's protocol identifier must be 0; libmodbus checks
    // it for its own calls only.
    if (header == kTcpHeader && (answer[2] != 0 || answer[3] != 0)) {
      modbus_flush(context);
      return failure(LinkError::bad_answer, "the answer's header is not a Modbus one");
    }
    // On RTU libmodbus hands over another slave's frame with length 0.
    if (length == 0 || answer[header - 1] != request.slave) {
      modbus_flush(context);
      return failure(LinkError::wrong_slave, "the answer came from another slave");
    }
    if (answer[header] == (function | 0x80) && length >= header + 2) {
      return exception_reply(answer[header + 1]);
    }
    if (answer[header] != function || length < header + 5) {
      modbus_flush(context);
      return failure(LinkError::bad_answer, "the answer is not one to this write");
    }
    ModbusReply reply;
    reply.echo = {word_at(answer + header + 1), word_at(answer + header + 3)};
    return reply;
  }

  // Sorts out a failure; a port that failed is closed, to be opened again with
  // the next request, and whatever is left of a broken answer is flushed.
  ModbusReply failed(int error) {
    ModbusReply reply = failure_from(error, timeout_);
    if (reply.error == LinkError::io) {
      modbus_close(context_.get());
      open_ = false;
      down_ = true;
      std::cerr << name_ << ": lost (" << reply.detail
                << "); opening it again with the next request" << std::endl;
    } else if (reply.error != LinkError::exception) {
      modbus_flush(context_.get());
    }
    return reply;
  }

  Context context_;
  std::string name_;
  std::chrono::milliseconds timeout_;
  bool open_ = false;
  bool down_ = false;  // told on standard error, until the port opens again
};

char parity_letter(EnumParity parity) {
  switch (parity) {
    case PARITY_ODD:
      return 'O';
    case PARITY_EVEN:
      return 'E';
    default:
      return 'N';
  }
}

}  // namespace

std::unique_ptr<BusTransport> make_rtu_transport(const SerialLine& line,
                                                 std::chrono::milliseconds response_timeout) {
  Context context(modbus_new_rtu(line.device.c_str(), line.baud, parity_letter(line.parity),
                                 line.data_bits, line.stop_bits));
  if (!context)
    throw std::invalid_argument("serial line " + line.device + ": " + modbus_strerror(errno));
  return std::make_unique<LibmodbusTransport>(std::move(context), "rtu:" + line.device,
                                              response_timeout);
}

std::unique_ptr<BusTransport> make_tcp_transport(const std::string& host, const std::string& port,
                                                 std::chrono::milliseconds response_timeout) {
  Context context(modbus_new_tcp_pi(host.c_str(), port.c_str()));
  if (!context)
    throw std::invalid_argument("tcp " + host + ":" + port + ": " + modbus_strerror(errno));
  return std::make_unique<LibmodbusTransport>(std::move(context), "tcp:" + host + ":" + port,
                                              response_timeout);
}
