#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/writer.h>

#include "bench/bench_host.h"
#include "bench/figures.h"

namespace {

constexpr int kSnapshotText = 801;
constexpr int kSnapshotAddress = 803;

// A device after one completed round, and a buffer that takes its document.
struct SnapshotRig : BenchRig {
  SnapshotRig() : BenchRig(1), text(64 * 1024) { complete_round(device); }

  int query(int code) {
    return device.DeviceIoControl(code, nullptr, 0, text.data(), static_cast<int>(text.size()),
                                  length);
  }

  std::vector<char> text;
  int length = 0;
};

// 801 after every round: the document is rebuilt, then rendered.
void BM_Snapshot801Rebuild(benchmark::State& state) {
  SnapshotRig rig;
  const figures::HeapMeter meter;
  for (auto _ : state) {
    rig.device.last_update_ += boost::posix_time::seconds(1);
    benchmark::DoNotOptimize(rig.query(kSnapshotText));
  }
  meter.report(state);
}
BENCHMARK(BM_Snapshot801Rebuild);

// 801 between rounds: the document is current and only rendered.
void BM_Snapshot801Current(benchmark::State& state) {
  SnapshotRig rig;
  rig.query(kSnapshotText);
  const figures::HeapMeter meter;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.query(kSnapshotText));
  }
  meter.report(state);
  state.counters["text_bytes"] = rig.length;
}
BENCHMARK(BM_Snapshot801Current);

// 803 after every round: the rebuild alone, no rendering.
void BM_Snapshot803Rebuild(benchmark::State& state) {
  SnapshotRig rig;
  const figures::HeapMeter meter;
  for (auto _ : state) {
    rig.device.last_update_ += boost::posix_time::seconds(1);
    benchmark::DoNotOptimize(rig.query(kSnapshotAddress));
  }
  meter.report(state);
}
BENCHMARK(BM_Snapshot803Rebuild);

void BM_Snapshot803(benchmark::State& state) {
  SnapshotRig rig;
  rig.query(kSnapshotAddress);
  const figures::HeapMeter meter;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.query(kSnapshotAddress));
  }
  meter.report(state);
}
BENCHMARK(BM_Snapshot803);

// The live document, as a holder of its 803 address reads it; null when the
// device hands out none.
const Json::Value* document_of(SnapshotRig& rig) {
  int length = 0;
  const Json::Value* document = nullptr;
  if (rig.device.DeviceIoControl(kSnapshotAddress, nullptr, 0, &document, sizeof document,
                                 length) != 0 ||
      length != static_cast<int>(sizeof document)) {
    return nullptr;
  }
  return document;
}

// What 801 between rounds cannot go below: rendering the document.
void BM_SnapshotRender(benchmark::State& state) {
  SnapshotRig rig;
  const Json::Value* document = document_of(rig);
  if (document == nullptr) return state.SkipWithError("803 hands out no document");
  const figures::HeapMeter meter;
  for (auto _ : state) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    benchmark::DoNotOptimize(Json::FastWriter().write(*document));
#pragma GCC diagnostic pop
  }
  meter.report(state);
}
BENCHMARK(BM_SnapshotRender);

// What a rebuild cannot go below: every member of the built document, nested
// ones included, written once with the value it already has.
void BM_SnapshotWriteEachMemberOnce(benchmark::State& state) {
  SnapshotRig rig;
  const Json::Value* live = document_of(rig);
  if (live == nullptr) return state.SkipWithError("803 hands out no document");
  Json::Value document = *live;
  using Members = std::vector<std::pair<std::string, Json::Value>>;
  const auto members_of = [](const Json::Value& object) {
    Members members;
    for (const std::string& key : object.getMemberNames()) {
      if (!object[key].isObject()) members.emplace_back(key, object[key]);
    }
    return members;
  };
  const Members top = members_of(document);
  const Members alerts = members_of(document["AlertArray"]);
  const figures::HeapMeter meter;
  for (auto _ : state) {
    for (const auto& [key, value] : top) document[key] = value;
    Json::Value& nested = document["AlertArray"];
    for (const auto& [key, value] : alerts) nested[key] = value;
    benchmark::ClobberMemory();
  }
  meter.report(state);
  state.counters["members"] = static_cast<double>(top.size() + alerts.size() + 1);
}
BENCHMARK(BM_SnapshotWriteEachMemberOnce);

// A device's whole life up to its first snapshot: made, configured, one round,
// one 801. `heap_bytes` is what it then holds on the heap, its own object
// included, and `round_heap_bytes` what it held before the 801; the host's
// controller, link and text buffer are not counted.
void BM_DeviceFirstSnapshot(benchmark::State& state) {
  const auto controller = std::make_shared<SilentController>();
  const auto link = std::make_shared<SwallowingLink>();
  std::vector<char> text(64 * 1024);
  double held = 0;
  double held_after_round = 0;
  const figures::HeapMeter meter;
  for (auto _ : state) {
    const std::int64_t before = heap::now().bytes_in_use;
    auto device = std::make_unique<BenchKR40>();
    wire(*device, controller, link, 1);
    complete_round(*device);
    held_after_round = static_cast<double>(heap::now().bytes_in_use - before);
    int length = 0;
    device->DeviceIoControl(kSnapshotText, nullptr, 0, text.data(), static_cast<int>(text.size()),
                            length);
    held = static_cast<double>(heap::now().bytes_in_use - before);
  }
  meter.report(state);
  state.counters["heap_bytes"] = held;
  state.counters["round_heap_bytes"] = held_after_round;
}
BENCHMARK(BM_DeviceFirstSnapshot);

}  // namespace
