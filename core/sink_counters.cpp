#include "core/sink_counters.h"

#include <algorithm>

void SinkCounters::add(std::weak_ptr<const CounterSource> source) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A sink made anew on a reload adds itself again: the gone ones drop out.
  sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                [](const auto& held) { return held.expired(); }),
                 sources_.end());
  sources_.push_back(std::move(source));
}

std::vector<CounterReading> SinkCounters::read() const {
  std::vector<std::shared_ptr<const CounterSource>> live;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& source : sources_) {
      if (auto held = source.lock()) live.push_back(std::move(held));
    }
  }
  // Read outside the lock: a source takes locks of its own.
  std::vector<CounterReading> readings;
  for (const auto& source : live) source->read_counters(readings);
  return readings;
}
