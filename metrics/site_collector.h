#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "core/events.h"
#include "core/sink_counters.h"
#include "metrics/process_collector.h"
#include "metrics/unit_collector.h"

// The site's metrics, read afresh at each scrape: the core's own counters
// and states from SiteView::devices(), the sinks' counters from SinkCounters,
// its alarms (active, unacknowledged, known), and the one thing the core
// keeps no numbers of, gathered from its events: the spread of round
// durations.
//
// Per device, labelled data_id, link and slave:
//   vornhost_rounds_completed_total, vornhost_rounds_failed_total, vornhost_rounds_abandoned_total,
//   vornhost_commands_refused_total,
//   vornhost_exchange_failures_total{kind=...}, vornhost_round_duration_seconds (histogram),
//   vornhost_device_online, vornhost_last_round_timestamp_seconds, vornhost_active_alarms,
//   vornhost_unacknowledged_alarms, vornhost_alarms_known
// Per host: vornhost_<name> for each reading of the sinks' counters, and the
// process's own (ProcessCollector). The units' own values follow their
// profiles (UnitCollector).
class SiteCollector final : public prometheus::Collectable {
 public:
  // Upper bounds of the round duration buckets, in seconds; +Inf follows.
  static constexpr std::array<double, 10> kDurationBuckets = {0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5,  1,     2.5,  5,   10};

  SiteCollector(SiteView& site, std::shared_ptr<SinkCounters> counters,
                const DeviceProfiles& profiles = {});

  void round(const RoundEvent& event);

  class Scrape;
  // One scrape: what it shows is copied now, a few hundred bytes a device,
  // and its families are built from the copy one at a time. The collector
  // must outlive it.
  std::unique_ptr<Scrape> scrape() const;
  // Every family of a scrape at once.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  struct Durations {
    std::array<std::uint64_t, kDurationBuckets.size()> buckets{};  // not cumulative
    std::uint64_t count = 0;
    double sum = 0;
  };

  SiteView& site_;
  std::shared_ptr<SinkCounters> counters_;
  ProcessCollector process_;
  UnitCollector units_;
  mutable std::mutex mutex_;
  std::map<unsigned, Durations> durations_;

 public:
  class Scrape {
   public:
    // The next family; false after the last.
    bool next(prometheus::MetricFamily& family);

    // What a device's families show beside its status.
    struct Extras {
      Durations durations;
      std::size_t active_alarms = 0;
      std::size_t unacknowledged_alarms = 0;
      bool alarms_known = false;
    };

   private:
    friend class SiteCollector;
    explicit Scrape(std::vector<DeviceStatus> devices) : devices_(std::move(devices)) {}

    const std::vector<DeviceStatus> devices_;
    std::vector<Extras> extras_;  // in the order of devices_
    UnitCollector::Scrape units_;
    std::vector<CounterReading> counters_;
    std::vector<prometheus::MetricFamily> process_;
    std::size_t device_family_ = 0, counter_ = 0, process_family_ = 0;
  };
};
