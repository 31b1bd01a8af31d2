#include "host/controller.h"

#include <utility>

bool& VornController::state_of(DeviceStates& device, const rule_value& check,
                               std::size_t position) {
  States::value_type*& slot = device.slots[position];
  if (slot != nullptr && slot->first.first == check.code.id() &&
      slot->first.second == check.name.id()) {
    return slot->second;
  }
  // Handles of another pool, or another signal in this place: the kept texts tell.
  TextPool& texts = kept_texts();
  const Signal signal{texts.keep(check.code).id(), texts.keep(check.name).id()};
  slot = &*device.by_signal.try_emplace(signal, false).first;
  return slot->second;
}

bool VornController::CheckBatch(const VornVDevice& device, const std::vector<rule_value>& batch) {
  std::vector<std::pair<const rule_value*, bool>> changes;  // check, began
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceStates& states = states_[&device];
    if (states.slots.size() < batch.size()) states.slots.resize(batch.size());
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const rule_value& check = batch[k];
      bool& active = state_of(states, check, k);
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
