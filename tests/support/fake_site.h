#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"

// The core as a sink sees it, played by a test: devices with counters the test
// sets, and commands that are kept and answered with a set outcome.
class FakeSite : public SiteView {
 public:
  struct Command {
    unsigned data_id;
    ControlRequest request;
    std::string source;
    std::string words;
  };

  explicit FakeSite(std::vector<DeviceRef> refs) {
    for (DeviceRef& ref : refs) {
      DeviceStatus status;
      status.device = std::move(ref);
      statuses_.push_back(std::move(status));
    }
  }

  std::vector<DeviceRef> refs() const {
    std::vector<DeviceRef> refs;
    for (const DeviceStatus& status : devices()) refs.push_back(status.device);
    return refs;
  }

  // Changes the status of the device at `index`.
  template <typename Change>
  void update(std::size_t index, Change change) {
    const std::lock_guard<std::mutex> lock(mutex_);
    change(statuses_.at(index));
  }

  void answer_with(CommandOutcome outcome) {
    const std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = std::move(outcome);
  }

  std::vector<Command> commands() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

  void set_alarms(unsigned data_id, AlarmSet alarms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    alarms_[data_id] = std::move(alarms);
  }

  AlarmSet alarms(unsigned data_id) const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = alarms_.find(data_id);
    return found == alarms_.end() ? AlarmSet{} : found->second;
  }

  std::vector<DeviceStatus> devices() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }

  void command(unsigned data_id, const ControlRequest& request, const std::string& source,
               const std::string& words, std::function<void(const CommandOutcome&)> done) override {
    CommandOutcome outcome;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back({data_id, request, source, words});
      outcome = outcome_;
    }
    done(outcome);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DeviceStatus> statuses_;
  std::vector<Command> commands_;
  std::map<unsigned, AlarmSet> alarms_;
  CommandOutcome outcome_{1, true, "confirmed by the unit"};
};
