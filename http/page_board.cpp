#include "http/page_board.h"

#include "core/round_values.h"

PageBoard::PageBoard(const std::vector<DeviceRef>& devices) {
  for (const DeviceRef& device : devices) devices_[device.data_id];
}

void PageBoard::store_round(const RoundEvent& event) {
  if (!event.values || !knows(event.device.data_id)) return;
  std::shared_ptr<const RoundValues> values = event.values;
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[event.device.data_id].values.swap(values);
}

void PageBoard::store_state(const StateEvent& event) {
  if (!knows(event.device.data_id)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[event.device.data_id].offline_reason =
      event.state == DeviceState::offline ? event.reason : std::string();
}

std::shared_ptr<const RoundValues> PageBoard::values(unsigned data_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = devices_.find(data_id);
  return it == devices_.end() ? nullptr : it->second.values;
}

std::string PageBoard::offline_reason(unsigned data_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = devices_.find(data_id);
  return it == devices_.end() ? std::string() : it->second.offline_reason;
}
