#include "metrics/site_collector.h"

#include <algorithm>
#include <limits>

#include "metrics/families.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

using Extras = SiteCollector::Scrape::Extras;

void add_sample(MetricFamily& family, const DeviceStatus& status, double value) {
  family.metric.push_back(sample_of(family.type, device_labels(status.device), value));
}

template <long DeviceStatus::*Counter>
void add_count(MetricFamily& family, const DeviceStatus& status, const Extras&) {
  add_sample(family, status, static_cast<double>(status.*Counter));
}

struct FailureKind {
  const char* kind;
  long FailureCounts::*count;
};
constexpr FailureKind kFailureKinds[] = {
    {"timeout", &FailureCounts::timeout},       {"crc", &FailureCounts::crc},
    {"exception", &FailureCounts::exception},   {"wrong_slave", &FailureCounts::wrong_slave},
    {"bad_answer", &FailureCounts::bad_answer}, {"io", &FailureCounts::io},
};

void add_failures(MetricFamily& family, const DeviceStatus& status, const Extras&) {
  for (const FailureKind& kind : kFailureKinds) {
    ClientMetric metric;
    metric.label = device_labels(status.device);
    metric.label.push_back({"kind", kind.kind});
    metric.counter.value = static_cast<double>(status.failures.*kind.count);
    family.metric.push_back(std::move(metric));
  }
}

void add_online(MetricFamily& family, const DeviceStatus& status, const Extras&) {
  add_sample(family, status, status.state == DeviceState::online ? 1 : 0);
}

void add_last_round(MetricFamily& family, const DeviceStatus& status, const Extras&) {
  if (status.last_round)
    add_sample(family, status, static_cast<double>(status.last_round->seconds));
}

void add_durations(MetricFamily& family, const DeviceStatus& status, const Extras& extras) {
  const auto& d = extras.durations;
  ClientMetric metric;
  metric.label = device_labels(status.device);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < SiteCollector::kDurationBuckets.size(); ++i) {
    cumulative += d.buckets[i];
    metric.histogram.bucket.push_back({cumulative, SiteCollector::kDurationBuckets[i]});
  }
  metric.histogram.bucket.push_back({d.count, std::numeric_limits<double>::infinity()});
  metric.histogram.sample_count = d.count;
  metric.histogram.sample_sum = d.sum;
  family.metric.push_back(std::move(metric));
}

void add_active(MetricFamily& family, const DeviceStatus& status, const Extras& extras) {
  add_sample(family, status, static_cast<double>(extras.active_alarms));
}

void add_unacknowledged(MetricFamily& family, const DeviceStatus& status, const Extras& extras) {
  add_sample(family, status, static_cast<double>(extras.unacknowledged_alarms));
}

void add_known(MetricFamily& family, const DeviceStatus& status, const Extras& extras) {
  add_sample(family, status, extras.alarms_known ? 1 : 0);
}

// The families of the core's numbers, in their order: each its devices' samples.
struct DeviceFamily {
  const char* name;
  const char* help;
  MetricType type;
  void (*add)(MetricFamily& family, const DeviceStatus& status, const Extras& extras);
};
constexpr DeviceFamily kDeviceFamilies[] = {
    {"vornhost_rounds_completed_total", "Poll rounds the device completed.", MetricType::Counter,
     &add_count<&DeviceStatus::rounds_completed>},
    {"vornhost_rounds_failed_total", "Poll rounds ended by a failed exchange.", MetricType::Counter,
     &add_count<&DeviceStatus::rounds_failed>},
    {"vornhost_rounds_abandoned_total", "Poll rounds cut off by a command taking the device over.",
     MetricType::Counter, &add_count<&DeviceStatus::rounds_abandoned>},
    {"vornhost_commands_refused_total",
     "Commands refused at once as busy: as many as a device keeps were already waiting.",
     MetricType::Counter, &add_count<&DeviceStatus::commands_refused>},
    {"vornhost_exchange_failures_total", "Failed Modbus exchanges of the device, by kind.",
     MetricType::Counter, &add_failures},
    {"vornhost_device_online", "1 while the device completes its rounds; 0 waiting or offline.",
     MetricType::Gauge, &add_online},
    {"vornhost_last_round_timestamp_seconds",
     "When the device's last complete round was stamped, since the epoch.", MetricType::Gauge,
     &add_last_round},
    {"vornhost_round_duration_seconds", "How long the device's completed rounds took.",
     MetricType::Histogram, &add_durations},
    {"vornhost_active_alarms",
     "Alarms of the device that began and have not ended, as of its last round: "
     "see vornhost_alarms_known.",
     MetricType::Gauge, &add_active},
    {"vornhost_unacknowledged_alarms", "Active alarms of the device that nobody has acknowledged.",
     MetricType::Gauge, &add_unacknowledged},
    {"vornhost_alarms_known",
     "1 while the device's alarms are known; 0 while it is offline or not yet polled, when the "
     "active alarms are those of its last round.",
     MetricType::Gauge, &add_known},
};

MetricFamily counter_family(const CounterReading& reading) {
  MetricFamily f;
  f.name = "vornhost_" + reading.name;
  f.help = reading.help;
  f.type = reading.gauge ? MetricType::Gauge : MetricType::Counter;
  ClientMetric metric;
  if (reading.gauge) {
    metric.gauge.value = reading.value;
  } else {
    metric.counter.value = reading.value;
  }
  f.metric.push_back(std::move(metric));
  return f;
}

}  // namespace

SiteCollector::SiteCollector(SiteView& site, std::shared_ptr<SinkCounters> counters,
                             const DeviceProfiles& profiles)
    : site_(site), counters_(std::move(counters)), units_(profiles) {}

void SiteCollector::round(const RoundEvent& event) {
  units_.round(event);
  const double seconds = std::chrono::duration<double>(event.duration).count();
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kDurationBuckets.begin(), kDurationBuckets.end(), seconds) -
      kDurationBuckets.begin());
  const std::lock_guard<std::mutex> lock(mutex_);
  Durations& durations = durations_[event.device.data_id];
  if (bucket < durations.buckets.size()) ++durations.buckets[bucket];
  ++durations.count;
  durations.sum += seconds;
}

std::unique_ptr<SiteCollector::Scrape> SiteCollector::scrape() const {
  std::unique_ptr<Scrape> scrape(new Scrape(site_.devices()));
  const std::vector<DeviceStatus>& devices = scrape->devices_;
  scrape->extras_.resize(devices.size());
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const auto it = durations_.find(devices[i].device.data_id);
      if (it != durations_.end()) scrape->extras_[i].durations = it->second;
    }
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const AlarmSet alarms = site_.alarms(devices[i].device.data_id);
    Scrape::Extras& extras = scrape->extras_[i];
    extras.active_alarms = alarms.active.size();
    extras.unacknowledged_alarms = static_cast<std::size_t>(
        std::count_if(alarms.active.begin(), alarms.active.end(),
                      [](const ActiveAlarm& alarm) { return !alarm.ack; }));
    extras.alarms_known = alarms.known;
  }
  scrape->units_ = units_.scrape(devices);
  if (counters_) scrape->counters_ = counters_->read();
  scrape->process_ = process_.Collect();
  return scrape;
}

bool SiteCollector::Scrape::next(MetricFamily& family) {
  if (device_family_ < std::size(kDeviceFamilies)) {
    const DeviceFamily& row = kDeviceFamilies[device_family_++];
    family = metric_family(row.name, row.help, row.type);
    for (std::size_t i = 0; i < devices_.size(); ++i) row.add(family, devices_[i], extras_[i]);
    return true;
  }
  if (units_.next(family)) return true;
  if (counter_ < counters_.size()) {
    family = counter_family(counters_[counter_++]);
    return true;
  }
  if (process_family_ < process_.size()) {
    family = std::move(process_[process_family_++]);
    return true;
  }
  return false;
}

std::vector<MetricFamily> SiteCollector::Collect() const {
  std::vector<MetricFamily> families;
  const auto all = scrape();
  for (MetricFamily family; all->next(family);) families.push_back(std::move(family));
  return families;
}
