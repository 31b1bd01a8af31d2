#include "metrics/metrics_sink.h"

#include <arpa/inet.h>

#include <iostream>
#include <sstream>

#include <prometheus/text_serializer.h>

#include "core/config.h"
#include "core/section_reader.h"
#include "httpd/http_server.h"

namespace {

constexpr std::size_t kMaxAllowedHosts = 16;
constexpr std::size_t kMaxHostName = 253;

// A scraper or two, and a person with curl: far fewer than the page.
HttpLimits metrics_limits() {
  HttpLimits limits;
  limits.connections = 16;
  limits.connections_per_client = 4;
  limits.max_body = 0;
  limits.workers = 1;
  limits.waiting = 8;
  return limits;
}

// "127.0.0.1:9105" or "[::1]:9105": an address of this machine, never a
// name, so that what is exposed where is plain from the configuration.
void check_listen(const std::string& text, const std::string& field) {
  const auto colon = text.rfind(':');
  const auto refuse = [&](const std::string& why) {
    return ConfigError(field + ": " + quoted_input(text) + " " + why);
  };
  if (colon == std::string::npos) throw refuse("is not ADDRESS:PORT");
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  const bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  unsigned char address[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), address) != 1) {
    throw refuse("names no IPv4 address or [IPv6] address");
  }
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(port) > 65535) throw refuse("has no port from 0 to 65535");
}

}  // namespace

HttpResponse scrape_answer(std::shared_ptr<const SiteCollector> collector) {
  HttpResponse res = text_response(200, "");
  res.content_type = "text/plain; version=0.0.4; charset=utf-8";
  std::shared_ptr<SiteCollector::Scrape> scrape = collector->scrape();
  res.body_pieces = [collector = std::move(collector), scrape](std::string& piece) {
    std::vector<prometheus::MetricFamily> family(1);
    if (!scrape->next(family.front())) return false;
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, family);
    piece = text.str();
    return true;
  };
  return res;
}

MetricsSettings parse_metrics_section(const Json::Value& section) {
  const SectionReader reader(section, "metrics");
  reader.only({"listen", "allowed_hosts"});
  MetricsSettings settings;
  const auto listen = reader.text("listen");
  if (!listen) throw ConfigError(reader.field("listen") + ": missing");
  check_listen(*listen, reader.field("listen"));
  settings.listen = *listen;
  settings.allowed_hosts = reader.words("allowed_hosts", kMaxAllowedHosts, kMaxHostName);
  return settings;
}

MetricsSink::MetricsSink(const MetricsSettings& settings, SiteView& site,
                         std::shared_ptr<SinkCounters> counters, const DeviceProfiles& profiles)
    : collector_(std::make_shared<SiteCollector>(site, std::move(counters), profiles)) {
  auto router =
      std::make_shared<HttpRouter>([](const HttpRequest&, int status, const std::string& why) {
        return text_response(status, why + "\n");
      });
  router->add("GET", "/metrics",
              [collector = collector_](const HttpRequest&) { return scrape_answer(collector); });
  HttpServerConfig http;
  const auto colon = settings.listen.rfind(':');
  http.host = settings.listen.substr(0, colon);
  if (http.host.size() >= 2 && http.host.front() == '[')
    http.host = http.host.substr(1, http.host.size() - 2);
  http.port = std::stoi(settings.listen.substr(colon + 1));
  http.allowed_hosts = settings.allowed_hosts;
  http.limits = metrics_limits();
  http.default_headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  try {
    server_ = std::make_unique<HttpServer>(std::move(http), std::move(router));
  } catch (const std::exception& e) {
    // The server names the address and the system's reason; the section is ours to name.
    throw ConfigError("metrics.listen: " + std::string(e.what()) + "; is port " +
                      settings.listen.substr(colon + 1) +
                      " taken by another program, or by another section of this configuration?");
  }
  const std::string host = settings.listen.substr(0, colon);
  std::cerr << "metrics: serving http://" + host + ":" + std::to_string(port()) + "/metrics\n"
            << std::flush;
}

MetricsSink::~MetricsSink() = default;

int MetricsSink::port() const {
  return server_->port();
}

SinkKind metrics_sink_kind(std::shared_ptr<SinkCounters> counters) {
  return SinkKind{"metrics", false,
                  [counters](const SinkContext& context) -> std::optional<SinkPlan> {
                    if (context.section.isNull()) return std::nullopt;
                    const MetricsSettings settings = parse_metrics_section(context.section);
                    const auto colon = settings.listen.rfind(':');
                    std::string host = settings.listen.substr(0, colon);
                    if (host.size() >= 2 && host.front() == '[')
                      host = host.substr(1, host.size() - 2);
                    SinkPlan plan;
                    plan.listens.push_back(
                        {"metrics.listen", host, std::stoi(settings.listen.substr(colon + 1))});
                    // The site's counters are read from the site as it is: new devices
                    // need no new sink, a new type of device does.
                    plan.made_from = context.section.toStyledString();
                    for (const auto& [type, profile] : context.profiles)
                      plan.made_from += type + '\n';
                    plan.open = [counters, settings, profiles = context.profiles](SiteView& site) {
                      return std::make_shared<MetricsSink>(settings, site, counters, profiles);
                    };
                    return plan;
                  }};
}
