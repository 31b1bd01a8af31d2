/*
 * Builds the small prometheus-cpp values, labels, empty families and single samples, that the
 * collectors put together.
 */
#include "metrics/families.h"

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

std::vector<ClientMetric::Label> device_labels(const DeviceRef& device) {
  return {{"data_id", std::to_string(device.data_id)},
          {"link", device.link},
          {"slave", std::to_string(device.slave)}};
}

MetricFamily metric_family(std::string name, std::string help, MetricType type) {
  MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

ClientMetric sample_of(MetricType type, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric metric;
  metric.label = std::move(labels);
  // Types other than Counter land in the gauge field, so a histogram needs a ClientMetric filled
  // by its caller, as add_durations does.
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return metric;
}
