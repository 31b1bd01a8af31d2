#include "metrics/metrics_sink.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <iostream>

#include <prometheus/exposer.h>

#include "core/config.h"
#include "core/section_reader.h"

namespace {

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

// Why the address cannot be bound, in the system's words, tried as the
// server tries it; empty when it can be.
std::string bind_failure(const std::string& listen) {
  const auto colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), listen.substr(colon + 1).c_str(), &hints, &found) != 0) return "";
  std::string reason;
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  const int on = 1;
  if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
      bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    reason = std::strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  freeaddrinfo(found);
  return reason;
}

}  // namespace

MetricsSettings parse_metrics_section(const Json::Value& section) {
  const SectionReader reader(section, "metrics");
  reader.only({"listen"});
  MetricsSettings settings;
  const auto listen = reader.text("listen");
  if (!listen) throw ConfigError(reader.field("listen") + ": missing");
  check_listen(*listen, reader.field("listen"));
  settings.listen = *listen;
  return settings;
}

MetricsSink::MetricsSink(const MetricsSettings& settings, SiteView& site,
                         std::shared_ptr<SinkCounters> counters)
    : collector_(std::make_shared<SiteCollector>(site, std::move(counters))) {
  try {
    exposer_ = std::make_unique<prometheus::Exposer>(settings.listen, 2);
  } catch (const std::exception& e) {
    // The server's own words name neither the port nor the cause.
    const std::string reason = bind_failure(settings.listen);
    const std::string port = settings.listen.substr(settings.listen.rfind(':') + 1);
    throw ConfigError("metrics.listen: cannot listen on " + settings.listen + ": " +
                      (reason.empty() ? std::string(e.what()) : reason) + " (is port " + port +
                      " taken by another program, or by another section of this configuration?)");
  }
  exposer_->RegisterCollectable(collector_);
  const std::vector<int> ports = exposer_->GetListeningPorts();
  port_ = ports.empty() ? 0 : ports.front();
  const std::string host = settings.listen.substr(0, settings.listen.rfind(':'));
  std::cerr << "metrics: serving http://" + host + ":" + std::to_string(port_) + "/metrics\n"
            << std::flush;
}

MetricsSink::~MetricsSink() = default;

SinkKind metrics_sink_kind(std::shared_ptr<SinkCounters> counters) {
  return SinkKind{"metrics", false,
                  [counters](const SinkContext& context) -> std::shared_ptr<EventSink> {
                    if (context.section.isNull()) return nullptr;
                    return std::make_shared<MetricsSink>(parse_metrics_section(context.section),
                                                         context.site, counters);
                  }};
}
