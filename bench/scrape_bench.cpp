// A metrics scrape of a site of 1000 units, as the metrics' handler answers
// it: every device online after a round with every value of the shipped
// profile and two alarm inputs active, with its counters and round
// durations. Figures: the CPU of one scrape (the benchmark's time), the text's
// bytes, and the most heap the scrape held at once beyond what the site
// keeps (this thread's, from the counting allocator).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <prometheus/text_serializer.h>

#include "bench/heap_counter.h"
#include "core/device_profile.h"
#include "httpd/http_message.h"
#include "metrics/site_collector.h"
#include "tests/support/fake_site.h"

namespace {

constexpr unsigned kDevices = 1000;
constexpr unsigned kUnitsPerLink = 10;

std::vector<DeviceRef> site_devices() {
  std::vector<DeviceRef> refs;
  for (unsigned id = 1; id <= kDevices; ++id) {
    const unsigned link = (id - 1) / kUnitsPerLink;
    refs.push_back({id, "kr40", "tcp:127.0.0.1:" + std::to_string(40000 + link),
                    static_cast<int>((id - 1) % kUnitsPerLink + 1),
                    "device " + std::to_string(id)});
  }
  return refs;
}

struct ScrapeRig {
  ScrapeRig() : site(site_devices()), collector(site, nullptr, {{"kr40", profile}}) {
    Json::Value document(Json::objectValue);
    double number = 0;
    for (const ProfileValue& value : profile->values)
      document[value.key] = value.is_number() ? Json::Value(number += 1.25) : Json::Value("开机");
    for (std::size_t i = 0; i < profile->alarms.size(); ++i)
      document["AlertArray"][profile->alarms[i].key] = i < 2;
    const std::vector<DeviceRef> refs = site.refs();
    for (std::size_t i = 0; i < refs.size(); ++i) {
      site.update(i, [](DeviceStatus& s) {
        s.state = DeviceState::online;
        s.rounds_completed = 86400;
        s.failures.timeout = 3;
        s.last_round = RoundTime{1766052005, "2025-12-18 10:00:05"};
      });
      collector.round(RoundEvent{refs[i], RoundTime{1766052005, "2025-12-18 10:00:05"}, nullptr, 0,
                                 std::chrono::milliseconds(230), &document});
    }
  }

  std::shared_ptr<const DeviceProfile> profile =
      std::make_shared<const DeviceProfile>(read_device_profile(KR40_PROFILE_PATH));
  FakeSite site;
  SiteCollector collector;
};

// The answer as the server sends it: the whole text rendered, then copied
// into the server's own buffer. Its size.
std::size_t scrape(const SiteCollector& collector) {
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, collector.Collect());
  const HttpResponse res = text_response(200, text.str());
  std::vector<char> sent(res.body.size());
  std::memcpy(sent.data(), res.body.data(), sent.size());
  benchmark::DoNotOptimize(sent.data());
  return sent.size();
}

void BM_NorthScrape1000(benchmark::State& state) {
  const ScrapeRig rig;
  std::size_t bytes = 0;
  std::int64_t peak = 0;
  for (auto _ : state) {
    const heap::Tally before = heap::reset_peak();
    bytes = scrape(rig.collector);
    peak = std::max(peak, heap::now().peak_bytes - before.bytes_in_use);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_NorthScrape1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
