#pragma once

#include <string>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include "core/events.h"

// The pieces every collector of the site builds its families from.

// A device's labels: data_id, link and slave.
std::vector<prometheus::ClientMetric::Label> device_labels(const DeviceRef& device);

prometheus::MetricFamily metric_family(std::string name, std::string help,
                                       prometheus::MetricType type);

// A sample of a gauge or a counter, as `type` says.
prometheus::ClientMetric sample_of(prometheus::MetricType type,
                                   std::vector<prometheus::ClientMetric::Label> labels,
                                   double value);
