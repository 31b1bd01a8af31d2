#include "host/controller.h"

#include <cstring>
#include <utility>

namespace {

// Whether `key` names the check's signal, without building the key.
bool names(const std::string& key, const rule_value& check) {
  const std::size_t code = check.code.size();
  const std::size_t name = check.name.size();
  const char* text = key.data();
  return key.size() == code + 1 + name && std::memcmp(text, check.code.data(), code) == 0 &&
         text[code] == '\n' && std::memcmp(text + code + 1, check.name.data(), name) == 0;
}

}  // namespace

bool& VornController::state_of(DeviceStates& device, const rule_value& check,
                               std::size_t position) {
  Slot& slot = device.slots[position];
  if (slot.entry != nullptr && slot.code.same_as(check.code) && slot.name.same_as(check.name)) {
    return slot.entry->second;
  }
  if (slot.entry == nullptr || !names(slot.entry->first, check)) {
    device.key.assign(check.code).append(1, '\n').append(check.name);
    slot.entry = &*device.by_signal.try_emplace(device.key, false).first;
  }
  slot.code = check.code;
  slot.name = check.name;
  return slot.entry->second;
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
