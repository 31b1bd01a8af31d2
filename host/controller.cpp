#include "host/controller.h"

#include <utility>

bool VornController::CheckBatch(const VornVDevice& device, const std::vector<rule_value>& batch) {
  std::vector<std::pair<const rule_value*, bool>> changes;  // check, began
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& states = states_[&device];
    for (const rule_value& check : batch) {
      bool& active = states[check.code + '\n' + check.name];
      if (active != check.active) changes.emplace_back(&check, check.active);
      active = check.active;
    }
  }
  for (const auto& [check, began] : changes) {
    if (began) {
      OnAlarmBegin(device, *check);
    } else {
      OnAlarmEnd(device, *check);
    }
  }
  return !changes.empty();
}

void VornController::Forget(const VornVDevice& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_.erase(&device);
}

bool VornController::Publish(const VornVDevice&, int, const unsigned char*, unsigned, bool) {
  return true;
}

bool VornController::StoreHistory(const VornVDevice&, const unsigned char*, unsigned) {
  return true;
}

void VornController::OnAlarmBegin(const VornVDevice&, const rule_value&) {}
void VornController::OnAlarmEnd(const VornVDevice&, const rule_value&) {}
void VornController::OnExchangeDone(const VornVDevice&, const ModbusRequest&) {}
void VornController::OnExchangeFailed(const VornVDevice&, const ModbusRequest&,
                                      const ModbusReply&) {}
