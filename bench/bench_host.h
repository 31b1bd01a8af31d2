#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <streambuf>

#include <json/value.h>

#include "host/controller.h"
#include "host/link.h"
#include "kr40/kr40.h"

// A host whose sinks do nothing, so that what is measured is the driver's own
// work.
class SilentController : public VornController {
 public:
  bool CheckBatch(const VornVDevice&, const std::vector<rule_value>&) override { return false; }
  bool Publish(const VornVDevice&, int, const unsigned char*, unsigned, bool) override {
    return false;
  }
  bool StoreHistory(const VornVDevice&, const unsigned char*, unsigned) override { return false; }
};

// Takes every request and never answers: the benchmarks hand the answers to
// process_payload themselves.
class SwallowingLink : public ModbusLink {
 public:
  void submit(ModbusClient&, std::uint64_t, const ModbusRequest&) override {}
  void detach(ModbusClient&) override {}
};

// Opens the state that a Modbus answer or a round leaves behind.
class BenchKR40 : public KR40 {
 public:
  using KR40::b_mode_;
  using KR40::bit_results_;
  using KR40::check_seq_;
  using KR40::last_update_;
  using KR40::record_;
  using KR40::register_results_;
  using KR40::request_step_;
  using KR40::rule_batch_;
};

// Discards what is written to it: the driver's diagnostic lines are formatted
// as on the unit, but no terminal or pipe is timed.
class DiscardingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class QuietStdout {
 public:
  QuietStdout() : saved_(std::cout.rdbuf(&discard_)) {}
  ~QuietStdout() { std::cout.rdbuf(saved_); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  DiscardingBuffer discard_;
  std::streambuf* saved_;
};

// Wires `device` to the silent host under `scheme`, its answer buffers holding
// a plausible reading: registers counting up, a few inputs on.
inline void wire(BenchKR40& device, const std::shared_ptr<SilentController>& controller,
                 const std::shared_ptr<SwallowingLink>& link, int scheme) {
  device.SetLink(link);
  Json::Value config;
  config["data_id"] = 7;
  device.Init(controller, 1, config);
  Json::Value settings;
  settings["appSetting"]["b_mode"] = scheme;
  device.InitSetting(settings);
  for (int i = 0; i < kMaxReadRegisters; ++i) {
    device.register_results_[i] = static_cast<std::uint16_t>(200 + i);
  }
  for (int i = 0; i < kMaxReadBits; ++i) device.bit_results_[i] = i % 7 == 0 ? 1 : 0;
}

constexpr int kFirstPollStep = 11;
constexpr int kLastPollStep = 21;

// The poll answers from `first` to `last`, each handed over as the Modbus layer
// would after unpacking it; the device acts on request_step_ alone.
inline void answer_steps(BenchKR40& device, int first, int last) {
  device.request_step_ = first;
  for (int step = first; step <= last; ++step) {
    device.process_payload(SPModbus::TAB_INPUT_REGISTERS, 0);
  }
}

inline void complete_round(BenchKR40& device) {
  answer_steps(device, kFirstPollStep, kLastPollStep);
}

struct BenchRig {
  explicit BenchRig(int scheme) { wire(device, controller, link, scheme); }

  std::shared_ptr<SilentController> controller = std::make_shared<SilentController>();
  std::shared_ptr<SwallowingLink> link = std::make_shared<SwallowingLink>();
  BenchKR40 device;
};
