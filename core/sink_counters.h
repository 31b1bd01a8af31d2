#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Counters that a sink keeps of its own work (messages published, records
// written, events waiting), for whoever reports them, such as the metrics
// endpoint. The core's own counters are read through SiteView; these are the
// sinks'.
struct CounterReading {
  std::string name;  // "mqtt_messages_published_total": snake case, counters end in _total
  std::string help;
  bool gauge = false;  // false: a counter, which only grows
  double value = 0;
};

class CounterSource {
 public:
  virtual ~CounterSource() = default;
  // Appends the source's readings; called from any thread.
  virtual void read_counters(std::vector<CounterReading>& out) const = 0;
};

// The sources of one run. A source is held weakly: one that has gone simply
// drops out of the readings.
class SinkCounters {
 public:
  void add(std::weak_ptr<const CounterSource> source);
  std::vector<CounterReading> read() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<const CounterSource>> sources_;
};
