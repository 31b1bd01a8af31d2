#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <json/reader.h>

#include "host/diagnostics.h"
#include "kr40/kr40.h"

namespace {

enum Code : int {
  kSwitchOn = 100,
  kSwitchOff = 102,
  kTemperatureSetpoint = 106,
  kHumiditySetpoint = 110,
  kWriteRegister = 206,
  kWriteRegisters = 210,
  kSetpointBySignal = 310,
  kSwitchBySignal = 320,
  kSnapshotText = 801,
  kSnapshotAddress = 803,
};

constexpr int kPowerCoil = 14;  // the poll reads it back into record byte 156
constexpr int kTemperatureSetpointRegister = 8;
constexpr int kHumiditySetpointRegister = 11;  // read back by the poll from register 13

constexpr int kPending = -1;
constexpr int kSucceeded = 1;
constexpr int kFailed = 3;
constexpr int kRefused = -1;
constexpr int kNoAnswerMatches = -1;  // an expectation outside 0..65535

// The signal codes that name a command, in both code forms of the alarm
// schemes: the request code that carries them and the command they stand for.
struct SignalCommand {
  const char* signal_id;
  int request;
  int command;
};

constexpr SignalCommand kSignalCommands[] = {
    {"601500201001", kSwitchBySignal, kSwitchOn},
    {"140800280010", kSwitchBySignal, kSwitchOn},
    {"601500200001", kSwitchBySignal, kSwitchOff},
    {"140800300010", kSwitchBySignal, kSwitchOff},
    {"6016A2101001", kSetpointBySignal, kTemperatureSetpoint},
    {"150800310010", kSetpointBySignal, kTemperatureSetpoint},
    {"150800340010", kSetpointBySignal, kHumiditySetpoint},
};

const SignalCommand* find_signal(const std::string& signal_id, int request) {
  for (const SignalCommand& c : kSignalCommands) {
    if (c.request == request && signal_id == c.signal_id) return &c;
  }
  return nullptr;
}

// Whether the text starts with what atoi reads as a number: blanks, at most
// one sign, then a decimal digit.
bool begins_with_integer(const std::string& text) {
  std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (at != std::string::npos && (text[at] == '+' || text[at] == '-')) ++at;
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

// A payload that can be read: a null `in` is only good for an empty one.
bool readable(const void* in, int inLen) {
  return inLen >= 0 && (in != nullptr || inLen == 0);
}

std::string text_of(const void* in, int inLen) {
  return inLen > 0 ? std::string(static_cast<const char*>(in), static_cast<std::size_t>(inLen))
                   : std::string();
}

// The index-th 16-bit word of a payload, in the host's byte order.
std::uint16_t payload_word(const void* in, int index) {
  std::uint16_t word;
  std::memcpy(&word, static_cast<const std::uint8_t*>(in) + 2 * index, sizeof word);
  return word;
}

// Small replies are one int in the caller's buffer.
bool put_reply(int value, void* out, int outLen, int& retLen) {
  static_assert(sizeof value == 4, "replies are 4 bytes");
  if (outLen < static_cast<int>(sizeof value)) return false;
  std::memcpy(out, &value, sizeof value);
  retLen = sizeof value;
  return true;
}

// A text nested deeper than the parser's stack limit does not parse either;
// the parser throws for it rather than failing.
bool parse_request(const std::string& text, Json::Value& request) {
  try {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return Json::Reader().parse(text, request, true);
#pragma GCC diagnostic pop
  } catch (const Json::Exception&) {
    return false;
  }
}

// A 310 request must be an object whose two members, where present, have a text form.
bool usable_request(const Json::Value& request) {
  if (!request.isObject()) return false;
  for (const char* key : {"signal_id", "SetValue"}) {
    const Json::Value* member = present_member(request, key);
    if (member != nullptr && (member->isArray() || member->isObject())) return false;
  }
  return true;
}

}  // namespace

int KR40::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& retLen) {
  print_line("KR40::DeviceIoControl ", code);
  switch (code) {
    case kSnapshotText:
      return snapshot_text(out, outLen, retLen);
    case kSnapshotAddress:
      return snapshot_address(out, outLen, retLen);
    case kSwitchOn:
    case kSwitchOff:
      start_command(code);
      OpenPort();
      write_power_coil(code == kSwitchOn);
      put_reply(kPending, out, outLen, retLen);
      break;
    case kTemperatureSetpoint:
    case kHumiditySetpoint:
      if (inLen != 2) break;
      if (in == nullptr) return kRefused;
      put_reply(write_setpoint(code, 10LL * payload_word(in, 0), false), out, outLen, retLen);
      break;
    case kWriteRegister:
      return write_one_register(in, inLen);
    case kWriteRegisters:
      return write_register_block(in, inLen);
    case kSetpointBySignal:
      if (!setpoint_by_signal(in, inLen, out, outLen, retLen)) return kRefused;
      break;
    case kSwitchBySignal:
      if (!switch_by_signal(in, inLen, out, outLen, retLen)) return kRefused;
      break;
    default:  // the result of the last command
      if (!put_reply(ctrl_result_, out, outLen, retLen)) retLen = 0;
      break;
  }
  return VornVDevice::DeviceIoControl(code, in, inLen, out, outLen, retLen);
}

// Every command takes over the request tag, which ends a poll round in
// progress, and makes the result pending.
void KR40::start_command(int tag) {
  request_step_ = tag;
  ctrl_result_ = kPending;
}

void KR40::write_power_coil(bool on) {
  ctrl_expect_ = on ? 1 : 0;
  modbus_write_bit(kPowerCoil, on ? 1 : 0);
}

// Writes a setpoint of `tenths` to the register of the 106 or 110 command and
// returns the reply. A value the 16-bit register cannot hold is not written:
// the unit would keep only its low 16 bits, another setpoint than asked. The
// command then fails at once, and its expectation, which no 16-bit answer
// carries, fails any answer that still comes under its tag. A setpoint given
// as text may be negative and is handed over as a signed word.
int KR40::write_setpoint(int tag, long long tenths, bool from_text) {
  const int address =
      tag == kTemperatureSetpoint ? kTemperatureSetpointRegister : kHumiditySetpointRegister;
  const long long lowest = from_text ? INT16_MIN : 0;
  if (tenths < lowest || tenths > UINT16_MAX) {
    return fail_setpoint(tag, static_cast<int>(std::clamp<long long>(tenths, INT_MIN, INT_MAX)));
  }
  const auto word = static_cast<std::uint16_t>(tenths & 0xFFFF);
  start_command(tag);
  OpenPort();
  ctrl_expect_ = word;
  modbus_write_register(address, from_text ? static_cast<std::int16_t>(word) : word);
  return kPending;
}

// Ends a setpoint command at once as failed, nothing written. The expectation
// is one that no 16-bit answer carries, so that an answer still coming under
// the tag fails too.
int KR40::fail_setpoint(int tag, int expect) {
  request_step_ = tag;
  ctrl_expect_ = expect;
  ctrl_result_ = kFailed;
  return kFailed;
}

int KR40::write_one_register(const void* in, int inLen) {
  if (!readable(in, inLen) || inLen < 4) return kRefused;
  const std::uint16_t address = payload_word(in, 0);
  const std::uint16_t value = payload_word(in, 1);
  start_command(kWriteRegister);
  OpenPort();
  ctrl_expect_ = value;
  modbus_write_register(address, value);
  return 0;
}

// An address, then one value for each register from it on; an odd last byte
// is ignored. More values than one Modbus request carries go to the master
// all the same, as the unit's rule has it: it refuses them, and the command
// stays pending.
int KR40::write_register_block(const void* in, int inLen) {
  if (!readable(in, inLen) || inLen < 4) return kRefused;
  const int count = inLen / 2 - 1;
  std::vector<unsigned short> values(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = payload_word(in, i + 1);
  start_command(kWriteRegisters);
  OpenPort();
  ctrl_expect_ = count;
  modbus_write_registers(payload_word(in, 0), count, values.data());
  return 0;
}

// A JSON request {"signal_id": ..., "SetValue": ...}. False when refused: a
// text that does not parse, or one that is no such object.
bool KR40::setpoint_by_signal(const void* in, int inLen, void* out, int outLen, int& retLen) {
  if (!readable(in, inLen)) return false;
  Json::Value request;
  const bool parsed = parse_request(text_of(in, inLen), request);
  if (parsed && !usable_request(request)) return false;
  start_command(kSetpointBySignal);
  OpenPort();
  if (!parsed) return false;
  const Json::Value* signal_id = present_member(request, "signal_id");
  if (signal_id == nullptr) return true;
  const SignalCommand* target = find_signal(signal_id->asString(), kSetpointBySignal);
  if (target == nullptr) return true;
  const Json::Value* value = present_member(request, "SetValue");
  if (value == nullptr) return true;
  const std::string set_value = value->asString();
  // A text with no number in it names no setpoint; atoi's 0 would set one.
  const int reply = begins_with_integer(set_value)
                        ? write_setpoint(target->command, 10LL * leading_int(set_value), true)
                        : fail_setpoint(target->command, kNoAnswerMatches);
  put_reply(reply, out, outLen, retLen);
  return true;
}

// The signal code's 12 characters, matched exactly; any other text writes nothing.
bool KR40::switch_by_signal(const void* in, int inLen, void* out, int outLen, int& retLen) {
  if (!readable(in, inLen)) return false;
  start_command(kSwitchBySignal);
  OpenPort();
  if (const SignalCommand* c = find_signal(text_of(in, inLen), kSwitchBySignal)) {
    start_command(c->command);
    write_power_coil(c->command == kSwitchOn);
    put_reply(kPending, out, outLen, retLen);
  }
  return true;
}

int KR40::judge_control_answer() {
  const int first = register_results_[0];
  bool confirmed = false;
  switch (request_step_) {
    case kSwitchOn:
      confirmed = first == 1;
      break;
    case kSwitchOff:
      confirmed = first == 0;
      break;
    case kTemperatureSetpoint:
    case kHumiditySetpoint:
    case kWriteRegister:
      confirmed = first == ctrl_expect_;
      break;
    case kWriteRegisters:  // the function code, then the count written
      confirmed = first == 16 && register_results_[1] == ctrl_expect_;
      break;
    default:
      return 1;
  }
  ctrl_result_ = confirmed ? kSucceeded : kFailed;
  Reset();
  return 0;
}
