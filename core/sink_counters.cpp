#include "core/sink_counters.h"

void SinkCounters::add(std::weak_ptr<const CounterSource> source) {
  const std::lock_guard<std::mutex> lock(mutex_);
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
