#include "http/page_board.h"

#include <algorithm>

#include "core/round_values.h"

PageBoard::PageBoard(const std::vector<DeviceRef>& devices) {
  for (const DeviceRef& device : devices) devices_[device.data_id];
}

void PageBoard::store_round(const RoundEvent& event) {
  if (event.snapshot == nullptr || !knows(event.device.data_id)) return;
  // Built before the lock: the lock only swaps the pointer.
  auto values =
      std::make_shared<const Json::Value>(round_values(event.device, event.time, *event.snapshot));
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[event.device.data_id].values.swap(values);
}

void PageBoard::store_alarm(const AlarmEvent& event) {
  if (!knows(event.device.data_id)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& alarms = devices_[event.device.data_id].alarms;
  const auto same = [&](const ActiveAlarm& alarm) {
    return alarm.code == event.code && alarm.name == event.name;
  };
  alarms.erase(std::remove_if(alarms.begin(), alarms.end(), same), alarms.end());
  if (event.begin) alarms.push_back({event.code, event.category, event.name, event.time});
}

void PageBoard::store_state(const StateEvent& event) {
  if (!knows(event.device.data_id)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[event.device.data_id].offline_reason =
      event.state == DeviceState::offline ? event.reason : std::string();
}

std::shared_ptr<const Json::Value> PageBoard::values(unsigned data_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = devices_.find(data_id);
  return it == devices_.end() ? nullptr : it->second.values;
}

std::vector<ActiveAlarm> PageBoard::alarms(unsigned data_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = devices_.find(data_id);
  return it == devices_.end() ? std::vector<ActiveAlarm>() : it->second.alarms;
}

std::string PageBoard::offline_reason(unsigned data_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = devices_.find(data_id);
  return it == devices_.end() ? std::string() : it->second.offline_reason;
}
