#include "metrics/site_collector.h"

#include <algorithm>
#include <limits>

#include "metrics/families.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

struct DeviceCounter {
  const char* name;
  const char* help;
  long DeviceStatus::*value;
};
constexpr DeviceCounter kDeviceCounters[] = {
    {"vornhost_rounds_completed_total", "Poll rounds the device completed.",
     &DeviceStatus::rounds_completed},
    {"vornhost_rounds_failed_total", "Poll rounds ended by a failed exchange.",
     &DeviceStatus::rounds_failed},
    {"vornhost_rounds_abandoned_total", "Poll rounds cut off by a command taking the device over.",
     &DeviceStatus::rounds_abandoned},
    {"vornhost_commands_refused_total",
     "Commands refused at once as busy: as many as a device keeps were already waiting.",
     &DeviceStatus::commands_refused},
};

struct FailureKind {
  const char* kind;
  long FailureCounts::*count;
};
constexpr FailureKind kFailureKinds[] = {
    {"timeout", &FailureCounts::timeout},       {"crc", &FailureCounts::crc},
    {"exception", &FailureCounts::exception},   {"wrong_slave", &FailureCounts::wrong_slave},
    {"bad_answer", &FailureCounts::bad_answer}, {"io", &FailureCounts::io},
};

ClientMetric gauge(std::vector<ClientMetric::Label> labels, double value) {
  return sample_of(MetricType::Gauge, std::move(labels), value);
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

std::vector<MetricFamily> SiteCollector::Collect() const {
  const std::vector<DeviceStatus> devices = site_.devices();
  std::vector<MetricFamily> families;

  for (const DeviceCounter& row : kDeviceCounters) {
    MetricFamily f = metric_family(row.name, row.help, MetricType::Counter);
    for (const DeviceStatus& status : devices) {
      ClientMetric metric;
      metric.label = device_labels(status.device);
      metric.counter.value = static_cast<double>(status.*row.value);
      f.metric.push_back(std::move(metric));
    }
    families.push_back(std::move(f));
  }

  MetricFamily failures =
      metric_family("vornhost_exchange_failures_total",
                    "Failed Modbus exchanges of the device, by kind.", MetricType::Counter);
  for (const DeviceStatus& status : devices) {
    for (const FailureKind& kind : kFailureKinds) {
      ClientMetric metric;
      metric.label = device_labels(status.device);
      metric.label.push_back({"kind", kind.kind});
      metric.counter.value = static_cast<double>(status.failures.*kind.count);
      failures.metric.push_back(std::move(metric));
    }
  }
  families.push_back(std::move(failures));

  MetricFamily online = metric_family(
      "vornhost_device_online", "1 while the device completes its rounds; 0 waiting or offline.",
      MetricType::Gauge);
  MetricFamily last = metric_family(
      "vornhost_last_round_timestamp_seconds",
      "When the device's last complete round was stamped, since the epoch.", MetricType::Gauge);
  for (const DeviceStatus& status : devices) {
    online.metric.push_back(
        gauge(device_labels(status.device), status.state == DeviceState::online ? 1 : 0));
    if (status.last_round) {
      last.metric.push_back(
          gauge(device_labels(status.device), static_cast<double>(status.last_round->seconds)));
    }
  }
  families.push_back(std::move(online));
  families.push_back(std::move(last));

  MetricFamily durations =
      metric_family("vornhost_round_duration_seconds",
                    "How long the device's completed rounds took.", MetricType::Histogram);
  MetricFamily active =
      metric_family("vornhost_active_alarms",
                    "Alarms of the device that began and have not ended, as of its last round: "
                    "see vornhost_alarms_known.",
                    MetricType::Gauge);
  MetricFamily unacknowledged =
      metric_family("vornhost_unacknowledged_alarms",
                    "Active alarms of the device that nobody has acknowledged.", MetricType::Gauge);
  MetricFamily known = metric_family(
      "vornhost_alarms_known",
      "1 while the device's alarms are known; 0 while it is offline or not yet polled, when the "
      "active alarms are those of its last round.",
      MetricType::Gauge);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const DeviceStatus& status : devices) {
      ClientMetric metric;
      metric.label = device_labels(status.device);
      const auto it = durations_.find(status.device.data_id);
      const Durations none;
      const Durations& d = it == durations_.end() ? none : it->second;
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
        cumulative += d.buckets[i];
        metric.histogram.bucket.push_back({cumulative, kDurationBuckets[i]});
      }
      metric.histogram.bucket.push_back({d.count, std::numeric_limits<double>::infinity()});
      metric.histogram.sample_count = d.count;
      metric.histogram.sample_sum = d.sum;
      durations.metric.push_back(std::move(metric));
    }
  }
  for (const DeviceStatus& status : devices) {
    const AlarmSet alarms = site_.alarms(status.device.data_id);
    const auto open = std::count_if(alarms.active.begin(), alarms.active.end(),
                                    [](const ActiveAlarm& alarm) { return !alarm.ack; });
    active.metric.push_back(
        gauge(device_labels(status.device), static_cast<double>(alarms.active.size())));
    unacknowledged.metric.push_back(gauge(device_labels(status.device), static_cast<double>(open)));
    known.metric.push_back(gauge(device_labels(status.device), alarms.known ? 1 : 0));
  }
  families.push_back(std::move(durations));
  families.push_back(std::move(active));
  families.push_back(std::move(unacknowledged));
  families.push_back(std::move(known));
  units_.collect(devices, families);

  if (counters_) {
    for (const CounterReading& reading : counters_->read()) {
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
      families.push_back(std::move(f));
    }
  }
  for (MetricFamily& f : process_.Collect()) families.push_back(std::move(f));
  return families;
}
