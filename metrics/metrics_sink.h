#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/events.h"
#include "core/sink_counters.h"
#include "httpd/http_message.h"
#include "metrics/site_collector.h"

class HttpServer;

// The "metrics" section: {"listen": "127.0.0.1:9105", "allowed_hosts": [...]};
// port 0 takes any free port.
struct MetricsSettings {
  std::string listen;
  std::vector<std::string> allowed_hosts;  // Host names taken besides the listen address
};
// Throws ConfigError naming the field.
MetricsSettings parse_metrics_section(const Json::Value& section);

// Serves the site's metrics in the Prometheus text format on
// http://LISTEN/metrics, on the bounded HTTP server.
class MetricsSink final : public EventSink {
 public:
  // Throws ConfigError when it cannot listen there.
  MetricsSink(const MetricsSettings& settings, SiteView& site,
              std::shared_ptr<SinkCounters> counters, const DeviceProfiles& profiles = {});
  ~MetricsSink() override;

  // The units' values come from each round's document.
  bool wants_snapshot() const override { return true; }
  void on_round(const RoundEvent& event) override { collector_->round(event); }

  // The port it listens on (the one chosen for port 0).
  int port() const;

 private:
  std::shared_ptr<SiteCollector> collector_;
  std::unique_ptr<HttpServer> server_;
};

// The answer to a scrape: a scrape of `collector` taken now, its families
// written out in the Prometheus text format by prometheus-cpp one family at a
// time as the client takes them, so that neither the site's families nor
// their text are ever whole in memory.
HttpResponse scrape_answer(std::shared_ptr<const SiteCollector> collector);

// The "metrics" section's sink kind for a program's table of sinks; it shows
// the readings of `counters` beside the devices', and the units' values by
// their profiles.
SinkKind metrics_sink_kind(std::shared_ptr<SinkCounters> counters);
