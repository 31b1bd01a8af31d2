#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "fuzz/fuzz_input.h"
#include "host/controller.h"
#include "host/scripted_link.h"
#include "tests/support/fake_unit.h"
#include "tests/support/test_host.h"

inline bool parse_json(const char* begin, const char* end, Json::Value& document) {
  const Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(begin, end, &document, nullptr);
}

// A controller that keeps only the last record it was handed, so that a long
// input does not pile up rounds.
class LastRecordController : public VornController {
 public:
  bool Publish(const VornVDevice&, int data_id, const unsigned char* data, unsigned length,
               bool) override {
    FUZZ_CHECK(data_id == kr40::kDataId && length == sizeof(KR40_Data_t));
    published.assign(data, data + length);
    ++rounds;
    return true;
  }
  bool StoreHistory(const VornVDevice&, const unsigned char* data, unsigned length) override {
    // The round stores what it published.
    FUZZ_CHECK(std::vector<std::uint8_t>(data, data + length) == published);
    return true;
  }

  std::vector<std::uint8_t> published;
  int rounds = 0;
};

// One KR40 behind a scripted link and a fake unit, driven by a fuzzer's input:
// rounds, true and false answers, commands and queries in any order.
class FuzzRig {
 public:
  FuzzRig() {
    silence_stdout();
    device.SetLink(link);
    Json::Value config;
    config["data_id"] = 7;
    device.Init(controller, 1, config);
  }
  ~FuzzRig() { device.Detach(); }

  // The codes the device handles; the rest of the time a code is any int.
  static constexpr int kCodes[] = {100, 102, 106, 110, 206, 210, 310, 320, 801, 803};

  void check_invariants() const {
    const int result = device.ctrl_result_;
    FUZZ_CHECK(result == -1 || result == 1 || result == 3);
  }

  // The fake unit answers the oldest pending request as a unit would.
  void answer_truly() { unit->answer_one(*link); }

  // Answers the oldest pending request with fuzzed content: either shaped
  // like a fitting answer (right count, echoed address) or anything at all.
  void answer_falsely(FuzzInput& input) {
    if (!link->has_pending()) return;
    const ModbusRequest request = link->next();
    ModbusReply reply;
    if (input.flag()) {
      reply.error = static_cast<LinkError>(input.pick(7));
      reply.exception_code = input.byte();
      reply.bits = input.bytes(input.pick(kMaxReadBits + 2));
      reply.registers.resize(input.pick(kMaxReadRegisters + 2));
      for (auto& word : reply.registers) word = input.take<std::uint16_t>();
      reply.echo = {input.take<std::uint16_t>(), input.take<std::uint16_t>()};
    } else {
      const auto count = static_cast<std::size_t>(request.count);
      reply.bits = input.bytes(count);
      reply.bits.resize(count);
      reply.registers.resize(count);
      for (auto& word : reply.registers) word = input.take<std::uint16_t>();
      reply.echo = {static_cast<std::uint16_t>(request.address), input.take<std::uint16_t>()};
    }
    link->answer(reply);
  }

  // Changes one item of the unit's memory within the polled addresses.
  void change_unit(FuzzInput& input) {
    const auto address = input.pick(320);
    switch (input.pick(4)) {
      case 0:
        unit->input_registers[address] = input.take<std::uint16_t>();
        break;
      case 1:
        unit->holding_registers[address] = input.take<std::uint16_t>();
        break;
      case 2:
        unit->coils[address] = input.byte();
        break;
      default:
        unit->discrete_inputs[address] = input.byte();
        break;
    }
  }

  // A complete round with every answer true.
  void full_round() {
    device.RefreshStatus();
    unit->serve(*link);
  }

  // One DeviceIoControl call with a fuzzed code, payload, length and buffer.
  void call(FuzzInput& input) {
    const int code =
        input.flag() ? kCodes[input.pick(std::size(kCodes))] : input.take<std::int32_t>();
    const std::vector<std::uint8_t> in = input.bytes(input.pick(1024));
    int in_len = static_cast<int>(in.size());
    switch (input.pick(8)) {
      case 0:
        in_len = input.take<std::int32_t>();  // a length that is not the buffer's
        if (in_len > static_cast<int>(in.size())) in_len = -in_len;
        break;
      case 1:
        in_len = static_cast<int>(input.pick(in.size() + 1));
        break;
      default:
        break;
    }
    const int out_len = input.take<std::int16_t>();
    query(code, in, in_len, out_len);
  }

  // Calls DeviceIoControl with an `out` buffer of exactly `out_len` bytes (none
  // when it is not positive), so that any write past it is caught.
  int query(int code, const std::vector<std::uint8_t>& in, int in_len, int out_len,
            bool retried = false) {
    const std::size_t size = out_len > 0 ? static_cast<std::size_t>(out_len) : 0;
    std::unique_ptr<std::uint8_t[]> in_copy(new std::uint8_t[in.size()]);
    std::copy(in.begin(), in.end(), in_copy.get());
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[size]);
    int ret_len = -7;
    const int result = device.DeviceIoControl(code, in.empty() ? nullptr : in_copy.get(), in_len,
                                              out.get(), out_len, ret_len);
    if (code == 801) {
      FUZZ_CHECK(ret_len >= 0);
      if (result == 0) {
        FUZZ_CHECK(ret_len <= out_len);
        const char* text = reinterpret_cast<const char*>(out.get());
        Json::Value document;
        FUZZ_CHECK(parse_json(text, text + ret_len, document));
        // The text kept between rounds is the document as it renders now.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        FUZZ_CHECK(std::string(text, static_cast<std::size_t>(ret_len)) ==
                   Json::FastWriter().write(device.snapshot_));
#pragma GCC diagnostic pop
      } else {
        // Asked again with the length it reported, and no round in between,
        // the device must fit.
        FUZZ_CHECK(result == -1 && ret_len > out_len);
        if (!retried) FUZZ_CHECK(query(801, in, in_len, ret_len, true) == 0);
      }
    }
    if (code == 803) {
      FUZZ_CHECK(ret_len == static_cast<int>(sizeof(void*)));
      const Json::Value* document = &device.snapshot_;
      FUZZ_CHECK(result == (out_len >= ret_len ? 0 : -1));
      if (result == 0) FUZZ_CHECK(std::memcmp(out.get(), &document, sizeof document) == 0);
    }
    check_invariants();
    return result;
  }

  std::shared_ptr<LastRecordController> controller = std::make_shared<LastRecordController>();
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
  std::unique_ptr<FakeUnit> unit = std::make_unique<FakeUnit>();
  TestKR40 device;
};
