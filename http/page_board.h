#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

#include "core/events.h"

// What the page shows of each device beyond the core's counters and alarms:
// the last round's values. The bus workers store, the page's
// threads read; each side holds the lock only to swap or copy a pointer or a
// small list.
class PageBoard {
 public:
  explicit PageBoard(const std::vector<DeviceRef>& devices);

  bool knows(unsigned data_id) const { return devices_.count(data_id) != 0; }

  // Keeps the round's values (built from its snapshot document).
  void store_round(const RoundEvent& event);
  void store_state(const StateEvent& event);

  // The last round's values object, null before the device's first round.
  std::shared_ptr<const Json::Value> values(unsigned data_id) const;
  // Why the device went offline, when it did ("" otherwise).
  std::string offline_reason(unsigned data_id) const;

 private:
  struct Device {
    std::shared_ptr<const Json::Value> values;
    std::string offline_reason;
  };

  mutable std::mutex mutex_;
  std::map<unsigned, Device> devices_;  // the site's devices, fixed at start
};
