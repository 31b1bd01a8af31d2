#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/events.h"
#include "core/round_values.h"

// What the page shows of each device beyond the core's counters and alarms:
// the last round's values. The bus workers store, the page's
// threads read; each side holds the lock only to swap or copy a pointer or a
// small list.
class PageBoard {
 public:
  explicit PageBoard(const std::vector<DeviceRef>& devices);

  bool knows(unsigned data_id) const { return devices_.count(data_id) != 0; }

  // Keeps the round's values as the core took them; the page renders its
  // answers from them on request.
  void store_round(const RoundEvent& event);
  void store_state(const StateEvent& event);

  // The last round's values, null before the device's first round.
  std::shared_ptr<const RoundValues> values(unsigned data_id) const;
  // Why the device went offline, when it did ("" otherwise).
  std::string offline_reason(unsigned data_id) const;

 private:
  struct Device {
    std::shared_ptr<const RoundValues> values;
    std::string offline_reason;
  };

  mutable std::mutex mutex_;
  std::map<unsigned, Device> devices_;  // the site's devices, fixed at start
};
