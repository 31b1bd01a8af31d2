#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <json/value.h>

#include "host/controller.h"
#include "host/scripted_link.h"
#include "kr40/kr40.h"
#include "tests/support/fake_unit.h"

// A controller that keeps everything the device hands it.
class RecordingController : public VornController {
 public:
  struct Publication {
    int data_id;
    std::vector<std::uint8_t> data;
    bool flag;
  };
  struct AlarmEvent {
    bool began;
    rule_value check;
  };

  bool CheckBatch(const VornVDevice& device, const std::vector<rule_value>& batch) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      batches.push_back(batch);
    }
    return VornController::CheckBatch(device, batch);
  }
  bool Publish(const VornVDevice&, int data_id, const unsigned char* data, unsigned length,
               bool flag) override {
    std::lock_guard<std::mutex> lock(mutex);
    published.push_back({data_id, {data, data + length}, flag});
    return true;
  }
  bool StoreHistory(const VornVDevice&, const unsigned char* data, unsigned length) override {
    std::lock_guard<std::mutex> lock(mutex);
    history.emplace_back(data, data + length);
    return true;
  }
  void OnAlarmBegin(const VornVDevice&, const rule_value& check) override {
    std::lock_guard<std::mutex> lock(mutex);
    alarms.push_back({true, check});
  }
  void OnAlarmEnd(const VornVDevice&, const rule_value& check) override {
    std::lock_guard<std::mutex> lock(mutex);
    alarms.push_back({false, check});
  }
  void OnExchangeFailed(const VornVDevice&, const ModbusRequest&,
                        const ModbusReply& reply) override {
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(reply.error);
  }

  std::mutex mutex;
  std::vector<std::vector<rule_value>> batches;
  std::vector<Publication> published;
  std::vector<std::vector<std::uint8_t>> history;
  std::vector<AlarmEvent> alarms;
  std::vector<LinkError> failures;
};

// Opens the device's protected state to the tests.
class TestKR40 : public KR40 {
 public:
  using KR40::alarm_info_;
  using KR40::b_mode_;
  using KR40::bit_results_;
  using KR40::check_seq_;
  using KR40::ctrl_expect_;
  using KR40::ctrl_result_;
  using KR40::data_ready_;
  using KR40::last_update_;
  using KR40::level_table_;
  using KR40::record_;
  using KR40::register_results_;
  using KR40::request_step_;
  using KR40::rule_batch_;
  using KR40::signal_names_;
  using KR40::snapshot_;
  using KR40::snapshot_time_;
  using KR40::threshold_flag_;
  using KR40::value_table_;

  const std::uint8_t* bytes() const { return kr40::bytes(record_); }

  int resets = 0;
  void Reset() override {
    ++resets;
    KR40::Reset();
  }
};

// One KR40 wired to a scripted link, a fake unit behind it and a recording
// controller.
struct DeviceRig {
  explicit DeviceRig(unsigned data_id = 7, unsigned slave = 1) {
    device.SetLink(link);
    Json::Value config;
    config["data_id"] = data_id;
    device.Init(controller, slave, config);
  }

  // Runs one poll round with the fake unit answering every request.
  void round() {
    device.RefreshStatus();
    unit->serve(*link);
  }

  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
  std::unique_ptr<FakeUnit> unit = std::make_unique<FakeUnit>();
  TestKR40 device;
};
