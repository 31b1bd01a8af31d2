// The metrics: built from the core's counters at each scrape, served over
// HTTP in the Prometheus text format.

#include "metrics/metrics_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <prometheus/text_serializer.h>

#include "core/config.h"
#include "tests/httpd/raw_connection.h"
#include "tests/support/fake_site.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const DeviceRef kFirst{5, "kr40", "tcp:127.0.0.1:1502", 1, "device 5"};
const DeviceRef kSecond{6, "kr40", "rtu:/dev/ttyUSB0", 7, "device 6"};
const std::string kFirstLabels = R"({data_id="5",link="tcp:127.0.0.1:1502",slave="1")";
const std::string kSecondLabels = R"({data_id="6",link="rtu:/dev/ttyUSB0",slave="7")";

class Counters final : public CounterSource {
 public:
  void read_counters(std::vector<CounterReading>& out) const override {
    out.push_back({"history_writes_total", "Records stored.", false, 41});
    out.push_back({"history_waiting", "Records not yet stored.", true, 2});
  }
};

void busy_site(FakeSite& site) {
  site.update(0, [](DeviceStatus& s) {
    s.state = DeviceState::online;
    s.rounds_completed = 12;
    s.rounds_failed = 2;
    s.rounds_abandoned = 1;
    s.failures.timeout = 3;
    s.failures.crc = 1;
    s.last_round = RoundTime{1766052005, "2025-12-18 10:00:05"};
  });
  site.update(1, [](DeviceStatus& s) { s.state = DeviceState::offline; });
}

std::string text_of(const prometheus::Collectable& collectable) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, collectable.Collect());
  return out.str();
}

RoundEvent round_taking(const DeviceRef& device, double seconds) {
  return RoundEvent{device,
                    RoundTime{},
                    nullptr,
                    0,
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds)),
                    nullptr};
}

TEST(SiteCollector, TellsTheCoresOwnCountersAsTheyAreAtTheScrape) {
  FakeSite site({kFirst, kSecond});
  SiteCollector collector(site, nullptr);
  busy_site(site);
  const std::string text = text_of(collector);
  for (const std::string& line : {
           "vornhost_rounds_completed_total" + kFirstLabels + "} 12",
           "vornhost_rounds_failed_total" + kFirstLabels + "} 2",
           "vornhost_rounds_abandoned_total" + kFirstLabels + "} 1",
           "vornhost_exchange_failures_total" + kFirstLabels + R"(,kind="timeout"} 3)",
           "vornhost_exchange_failures_total" + kFirstLabels + R"(,kind="crc"} 1)",
           "vornhost_exchange_failures_total" + kFirstLabels + R"(,kind="io"} 0)",
           "vornhost_device_online" + kFirstLabels + "} 1",
           "vornhost_device_online" + kSecondLabels + "} 0",
           "vornhost_last_round_timestamp_seconds" + kFirstLabels + "} 1766052005",
           "vornhost_rounds_completed_total" + kSecondLabels + "} 0",
       }) {
    EXPECT_THAT(text, HasSubstr(line + "\n"));
  }
  // No time for a device that never completed a round.
  EXPECT_THAT(text, Not(HasSubstr("vornhost_last_round_timestamp_seconds" + kSecondLabels)));
  // The next scrape reads the counters anew.
  site.update(0, [](DeviceStatus& s) { s.rounds_completed = 13; });
  EXPECT_THAT(text_of(collector),
              HasSubstr("vornhost_rounds_completed_total" + kFirstLabels + "} 13\n"));
}

TEST(SiteCollector, RoundDurationsFallIntoTheirBuckets) {
  FakeSite site({kFirst, kSecond});
  SiteCollector collector(site, nullptr);
  for (double seconds : {0.005, 0.01, 0.03, 3.0, 12.0})
    collector.round(round_taking(kFirst, seconds));
  const std::string text = text_of(collector);
  const std::string bucket = "vornhost_round_duration_seconds_bucket" + kFirstLabels;
  for (const std::string& line : {
           bucket + R"(,le="0.01"} 2)",
           bucket + R"(,le="0.025"} 2)",
           bucket + R"(,le="0.05"} 3)",
           bucket + R"(,le="2.5"} 3)",
           bucket + R"(,le="5"} 4)",
           bucket + R"(,le="10"} 4)",
           bucket + R"(,le="+Inf"} 5)",
           "vornhost_round_duration_seconds_count" + kFirstLabels + "} 5",
           "vornhost_round_duration_seconds_count" + kSecondLabels + "} 0",
       }) {
    EXPECT_THAT(text, HasSubstr(line + "\n"));
  }
  EXPECT_THAT(text, HasSubstr("vornhost_round_duration_seconds_sum" + kFirstLabels + "} 15.045"));
}

TEST(SiteCollector, ActiveAlarmsAreTheCoresWithWhetherTheyAreKnownAndAcknowledged) {
  FakeSite site({kFirst, kSecond});
  const RoundTime since{1766052005, "2026-12-18 10:00:05"};
  const ActiveAlarm a{"A", "精密空调", "火警故障", {}, since, std::nullopt};
  ActiveAlarm b = a;
  b.code = "B";
  b.ack = AlarmAck{since, "operator"};
  site.set_alarms(kFirst.data_id, AlarmSet{true, since, {a, b}});
  site.set_alarms(kSecond.data_id, AlarmSet{false, since, {a}});  // offline: as of its last round
  SiteCollector collector(site, nullptr);
  const std::string text = text_of(collector);
  EXPECT_THAT(text, HasSubstr("vornhost_active_alarms" + kFirstLabels + "} 2\n"));
  EXPECT_THAT(text, HasSubstr("vornhost_unacknowledged_alarms" + kFirstLabels + "} 1\n"));
  EXPECT_THAT(text, HasSubstr("vornhost_alarms_known" + kFirstLabels + "} 1\n"));
  EXPECT_THAT(text, HasSubstr("vornhost_active_alarms" + kSecondLabels + "} 1\n"));
  EXPECT_THAT(text, HasSubstr("vornhost_alarms_known" + kSecondLabels + "} 0\n"));
}

TEST(SiteCollector, TheSinksCountersJoinAsTheHosts) {
  FakeSite site({kFirst});
  auto counters = std::make_shared<SinkCounters>();
  auto source = std::make_shared<Counters>();
  counters->add(source);
  SiteCollector collector(site, counters);
  std::string text = text_of(collector);
  EXPECT_THAT(text, HasSubstr("# TYPE vornhost_history_writes_total counter\n"
                              "vornhost_history_writes_total 41\n"));
  EXPECT_THAT(text,
              HasSubstr("# TYPE vornhost_history_waiting gauge\nvornhost_history_waiting 2\n"));
  // A sink that has gone drops out.
  source.reset();
  EXPECT_THAT(text_of(collector), Not(HasSubstr("vornhost_history")));
}

// Runs promtool's check of the text format; its exit status and what it said.
std::pair<int, std::string> promtool_check(const std::string& text) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "metrics";
  std::filesystem::create_directories(dir);
  const auto input = dir / "scraped.txt";
  const auto said = dir / "promtool.txt";
  std::ofstream(input) << text;
  const std::string command = std::string(PROMTOOL_COMMAND) + " check metrics < " + input.string() +
                              " > " + said.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(said);
  std::stringstream out;
  out << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out.str()};
}

TEST(MetricsSink, AScrapeOverHttpIsValidPrometheusTextWithTheCoresNumbers) {
  FakeSite site({kFirst, kSecond});
  busy_site(site);
  auto counters = std::make_shared<SinkCounters>();
  auto source = std::make_shared<Counters>();
  counters->add(source);
  Json::Value section;
  section["listen"] = "127.0.0.1:0";
  MetricsSink sink(parse_metrics_section(section), site, counters);
  ASSERT_GT(sink.port(), 0);
  sink.on_round(round_taking(kFirst, 0.02));
  site.set_alarms(kFirst.data_id,
                  AlarmSet{true, std::nullopt, {ActiveAlarm{"A", "", "", {}, {}, std::nullopt}}});

  httplib::Client client("127.0.0.1", sink.port());
  const auto reply = client.Get("/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const std::string& body = reply->body;
  EXPECT_THAT(body, HasSubstr("vornhost_rounds_completed_total" + kFirstLabels + "} 12\n"));
  EXPECT_THAT(body, HasSubstr("vornhost_round_duration_seconds_count" + kFirstLabels + "} 1\n"));
  EXPECT_THAT(body, HasSubstr("vornhost_active_alarms" + kFirstLabels + "} 1\n"));
  EXPECT_THAT(body, HasSubstr("vornhost_history_writes_total 41\n"));
  const auto [status, said] = promtool_check(body);
  EXPECT_EQ(status, 0) << said << "\n" << body;
}

TEST(MetricsSink, OnlyGetMetricsIsServedAndOnlyToItsOwnHostNames) {
  FakeSite site({kFirst});
  Json::Value section;
  section["listen"] = "127.0.0.1:0";
  section["allowed_hosts"].append("gateway-7.site.example");
  MetricsSink sink(parse_metrics_section(section), site, nullptr);
  httplib::Client client("127.0.0.1", sink.port());
  struct Case {
    const char* path;
    const char* host;  // null: the client's own
    int status;
  };
  const Case cases[] = {
      {"/metrics", nullptr, 200},  {"/metrics", "gateway-7.site.example:9105", 200},
      {"/metricsx", nullptr, 404}, {"/metrics/", nullptr, 404},
      {"/", nullptr, 404},         {"/metrics", "rebound.attacker.example", 421},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (c.host) headers.emplace("Host", c.host);
    const auto reply = client.Get(c.path, headers);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path << " " << (c.host ? c.host : "");
  }
  const auto post = client.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
}

TEST(MetricsSink, SlowConnectionsHoldUpNoScrape) {
  FakeSite site({kFirst});
  Json::Value section;
  section["listen"] = "127.0.0.1:0";
  MetricsSink sink(parse_metrics_section(section), site, nullptr);
  // A slow client on each of three addresses, to its cap; each begins a
  // request and never ends it.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 4; ++i) {
      slow.push_back(std::make_unique<RawConnection>(sink.port(), from));
      slow.back()->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1\r\n");
    }
  }
  httplib::Client scraper("127.0.0.1", sink.port());
  scraper.set_interface("127.0.0.2");
  scraper.set_read_timeout(30);
  for (int scrape = 0; scrape < 5; ++scrape) {
    for (auto& connection : slow) connection->send("X-Slow: 1\r\n");
    const auto reply = scraper.Get("/metrics");
    ASSERT_TRUE(reply) << "scrape " << scrape;
    EXPECT_EQ(reply->status, 200);
    EXPECT_THAT(reply->body, HasSubstr("vornhost_device_online"));
  }
}

struct BadListen {
  const char* what;
  const char* listen;  // null: no member
  const char* message;
};

void PrintTo(const BadListen& c, std::ostream* os) {
  *os << c.what;
}

class MetricsSectionRefused : public ::testing::TestWithParam<BadListen> {};

TEST_P(MetricsSectionRefused, NamingTheField) {
  Json::Value section(Json::objectValue);
  if (GetParam().listen) section["listen"] = GetParam().listen;
  try {
    parse_metrics_section(section);
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsSectionRefused,
    ::testing::Values(
        BadListen{"missing", nullptr, "metrics.listen: missing"},
        BadListen{"no_port", "127.0.0.1", "metrics.listen: \"127.0.0.1\" is not ADDRESS:PORT"},
        BadListen{"host_name", "localhost:9105", "names no IPv4 address or [IPv6] address"},
        BadListen{"port_too_big", "127.0.0.1:70000", "has no port from 0 to 65535"},
        BadListen{"port_empty", "127.0.0.1:", "has no port from 0 to 65535"},
        BadListen{"bare_ipv6", "::1:9105", "names no IPv4 address or [IPv6] address"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(MetricsSection, TakesAnIpv6AddressAndRefusesOtherMembers) {
  Json::Value section;
  section["listen"] = "[::1]:9105";
  EXPECT_EQ(parse_metrics_section(section).listen, "[::1]:9105");
  section["auth"] = true;
  EXPECT_THROW(parse_metrics_section(section), ConfigError);
}

TEST(MetricsSink, APortTakenAlreadyIsAConfigurationError) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  FakeSite site({kFirst});
  MetricsSettings settings{"127.0.0.1:" + std::to_string(ntohs(address.sin_port)), {}};
  try {
    MetricsSink sink(settings, site, nullptr);
    ADD_FAILURE() << "listening on a taken port";
  } catch (const ConfigError& e) {
    const std::string port = std::to_string(ntohs(address.sin_port));
    EXPECT_THAT(e.what(), HasSubstr("metrics.listen: cannot listen on " + settings.listen +
                                    ": Address already in use"));
    EXPECT_THAT(e.what(), HasSubstr("; is port " + port +
                                    " taken by another program, or by another section of this "
                                    "configuration?"));
  }
  ::close(fd);
}

}  // namespace
