// A metrics scrape of a site of 1000 units, as the metrics' handler answers
// it (without the socket): every device online after a round with every value of the shipped
// profile and two alarm inputs active, with its counters and round
// durations. Figures: the CPU of one scrape (the benchmark's time), the text's
// bytes, the most heap the scrape held at once beyond what the site keeps
// and its copy of the site (this thread's, from the counting allocator).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/heap_counter.h"
#include "core/device_profile.h"
#include "metrics/metrics_sink.h"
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
  ScrapeRig()
      : site(site_devices()),
        collector(
            std::make_shared<SiteCollector>(site, nullptr, DeviceProfiles{{"kr40", profile}})) {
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
      collector->round(RoundEvent{refs[i], RoundTime{1766052005, "2025-12-18 10:00:05"}, nullptr, 0,
                                  std::chrono::milliseconds(230), &document});
    }
  }

  std::shared_ptr<const DeviceProfile> profile =
      std::make_shared<const DeviceProfile>(read_device_profile(KR40_PROFILE_PATH));
  FakeSite site;
  std::shared_ptr<SiteCollector> collector;
};

// The answer as the server sends it: each piece copied into the server's
// own buffer as the connection takes it. Its size; `copy_bytes`: the heap the
// scrape holds before its first piece.
std::size_t scrape(const std::shared_ptr<const SiteCollector>& collector,
                   std::int64_t& copy_bytes) {
  const std::int64_t before = heap::now().bytes_in_use;
  const HttpResponse res = scrape_answer(collector);
  copy_bytes = heap::now().bytes_in_use - before;
  std::size_t sent = 0;
  std::vector<char> buffer(32 * 1024);
  for (std::string piece; res.body_pieces(piece);) {
    for (std::size_t at = 0; at < piece.size(); at += buffer.size()) {
      const std::size_t count = std::min(buffer.size(), piece.size() - at);
      std::memcpy(buffer.data(), piece.data() + at, count);
      benchmark::DoNotOptimize(buffer.data());
      sent += count;
    }
  }
  return sent;
}

void BM_NorthScrape1000(benchmark::State& state) {
  const ScrapeRig rig;
  std::size_t bytes = 0;
  std::int64_t peak = 0;
  std::int64_t copy = 0;
  for (auto _ : state) {
    const heap::Tally before = heap::reset_peak();
    bytes = scrape(rig.collector, copy);
    peak = std::max(peak, heap::now().peak_bytes - before.bytes_in_use);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["copy_bytes"] = static_cast<double>(copy);
}
BENCHMARK(BM_NorthScrape1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
