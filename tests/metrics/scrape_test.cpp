// A scrape of a site of many units over HTTP: the text as the whole site's
// families rendered at once would be, written out family by family while
// the rounds go on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <prometheus/text_serializer.h>

#include "core/device_profile.h"
#include "metrics/metrics_sink.h"
#include "tests/httpd/raw_connection.h"
#include "tests/support/fake_site.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr unsigned kDevices = 1000;

class Counters final : public CounterSource {
 public:
  void read_counters(std::vector<CounterReading>& out) const override {
    out.push_back({"history_writes_total", "Records stored.", false, 41});
  }
};

std::vector<DeviceRef> site_devices() {
  std::vector<DeviceRef> refs;
  for (unsigned id = 1; id <= kDevices; ++id) {
    refs.push_back({id, "kr40", "tcp:127.0.0.1:" + std::to_string(40000 + id / 10),
                    static_cast<int>(id % 10 + 1), "device " + std::to_string(id)});
  }
  return refs;
}

// Every device online after a round with every value of the shipped profile,
// its alarm inputs active by turns, and some with alarms of the core's; each
// round goes to the sink and to a collector of the test's own alike.
class ManyUnits : public ::testing::Test {
 protected:
  ManyUnits()
      : profile(std::make_shared<const DeviceProfile>(read_device_profile(KR40_PROFILE_PATH))),
        profiles{{"kr40", profile}},
        site(site_devices()),
        counters(std::make_shared<SinkCounters>()),
        source(std::make_shared<Counters>()),
        twin(site, counters, profiles) {
    counters->add(source);
    Json::Value section;
    section["listen"] = "127.0.0.1:0";
    sink = std::make_unique<MetricsSink>(parse_metrics_section(section), site, counters, profiles);
    const std::vector<DeviceRef> refs = site.refs();
    for (std::size_t i = 0; i < refs.size(); ++i) {
      site.update(i, [i](DeviceStatus& s) {
        s.state = i % 7 == 0 ? DeviceState::offline : DeviceState::online;
        s.rounds_completed = static_cast<long>(i) * 3;
        s.failures.crc = static_cast<long>(i % 5);
        s.last_round = RoundTime{1766052005 + static_cast<std::time_t>(i), "2025-12-18 10:00:05"};
      });
      if (i % 3 == 0) {
        site.set_alarms(
            refs[i].data_id,
            AlarmSet{i % 2 == 0, std::nullopt, {ActiveAlarm{"A", "", "", {}, {}, std::nullopt}}});
      }
      const Json::Value snapshot = document(i);
      round(RoundEvent{refs[i], RoundTime{1766052005, "2025-12-18 10:00:05"}, nullptr, 0,
                       std::chrono::milliseconds(10 + static_cast<int>(i % 400)), &snapshot});
    }
  }

  Json::Value document(std::size_t device) const {
    Json::Value snapshot(Json::objectValue);
    double number = static_cast<double>(device);
    for (const ProfileValue& value : profile->values) {
      snapshot[value.key] = value.is_number() ? Json::Value(number += 0.5) : Json::Value("开机");
    }
    for (std::size_t a = 0; a < profile->alarms.size(); ++a)
      snapshot["AlertArray"][profile->alarms[a].key] = (a + device) % 40 == 0;
    return snapshot;
  }

  void round(const RoundEvent& event) {
    sink->on_round(event);
    twin.round(event);
  }

  std::shared_ptr<const DeviceProfile> profile;
  DeviceProfiles profiles;
  FakeSite site;
  std::shared_ptr<SinkCounters> counters;
  std::shared_ptr<Counters> source;
  SiteCollector twin;
  std::unique_ptr<MetricsSink> sink;
};

// The text without the process's own figures, which are read from /proc at
// each scrape and differ between any two.
std::string without_process_figures(const std::string& text) {
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("process_", 0) == 0 || line.rfind("# HELP process_", 0) == 0 ||
        line.rfind("# TYPE process_", 0) == 0)
      continue;
    kept += line + '\n';
  }
  return kept;
}

TEST_F(ManyUnits, AScrapeIsTheWholeSitesFamiliesRenderedAtOnceByteForByte) {
  httplib::Client client("127.0.0.1", sink->port());
  client.set_read_timeout(60);
  const auto reply = client.Get("/metrics");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::ostringstream whole;
  prometheus::TextSerializer().Serialize(whole, twin.Collect());
  const std::string expected = without_process_figures(whole.str());
  ASSERT_GT(expected.size(), 4'000'000U) << "the site is too small to show anything";
  const std::string got = without_process_figures(reply->body);
  EXPECT_TRUE(got == expected)
      << "the scrape differs from the whole text, first at byte "
      << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
             got.begin();
  EXPECT_THAT(reply->body, HasSubstr("\nprocess_open_fds "));
}

TEST_F(ManyUnits, AReaderThatStopsHoldsNoLockAgainstTheRounds) {
  RawConnection reader(sink->port());
  reader.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string head = reader.read_until(
      [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  ASSERT_EQ(first_status(head), 200) << head.substr(0, 200);
  // The reader takes no more: the rest of the text, about twice what the
  // sockets hold, waits.
  std::atomic<bool> done{false};
  std::thread rounds([&] {
    const std::vector<DeviceRef> refs = site.refs();
    for (std::size_t i = 0; i < 20; ++i) {
      const Json::Value snapshot = document(i + 1);
      sink->on_round(RoundEvent{refs[i], RoundTime{1766052006, "2025-12-18 10:00:06"}, nullptr, 0,
                                std::chrono::milliseconds(20), &snapshot});
    }
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done) << "the rounds waited for the reader";
  const std::string all = reader.read_until(ends_chunked_body, 60s);
  rounds.join();
  // A scrape holding a lock would hold the rounds until the server cuts the
  // idle reader off, and the text would end there.
  EXPECT_TRUE(ends_chunked_body(all)) << "the scrape did not arrive whole";
}

}  // namespace
