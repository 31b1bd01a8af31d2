#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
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

// 801 (the document rendered) or 803 (its address), after every round, so that
// the document is rebuilt first, or between rounds, when it is current.
void BM_Snapshot(benchmark::State& state, int code, bool after_every_round) {
  SnapshotRig rig;
  rig.query(code);
  const figures::HeapMeter meter;
  for (auto _ : state) {
    if (after_every_round) rig.device.last_update_ += boost::posix_time::seconds(1);
    benchmark::DoNotOptimize(rig.query(code));
  }
  meter.report(state);
  if (code == kSnapshotText) state.counters["text_bytes"] = rig.length;
}
BENCHMARK_CAPTURE(BM_Snapshot, 801_rebuild, kSnapshotText, true);
BENCHMARK_CAPTURE(BM_Snapshot, 801_current, kSnapshotText, false);
BENCHMARK_CAPTURE(BM_Snapshot, 803_rebuild, kSnapshotAddress, true);
BENCHMARK_CAPTURE(BM_Snapshot, 803_current, kSnapshotAddress, false);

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

std::string render(const Json::Value& document) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return Json::FastWriter().write(document);
#pragma GCC diagnostic pop
}

// Goal: 801 with the document current within 1.1 times a bare rendering of
// the same document by Json::FastWriter, timed in turn, and no allocation
// beyond the writer's own. 801 renders anew on every call, since whoever
// holds the 803 address may have written into the document.
void BM_Goal801VersusFastWriter(benchmark::State& state) {
  SnapshotRig rig;
  const Json::Value* document = document_of(rig);
  if (document == nullptr) return state.SkipWithError("803 hands out no document");
  if (rig.query(kSnapshotText) != 0) return state.SkipWithError("801 refused");
  const std::vector<double> seconds =
      figures::time_in_turn(state, {[&] { benchmark::DoNotOptimize(rig.query(kSnapshotText)); },
                                    [&] { benchmark::DoNotOptimize(render(*document)); }});
  state.counters["x_fastwriter"] = seconds[0] / seconds[1];
  state.counters["text_bytes"] = static_cast<double>(rig.length);
  const auto allocations_of = [](const std::function<void()>& part) {
    const heap::Tally start = heap::now();
    part();
    return static_cast<double>(heap::now().allocations - start.allocations);
  };
  state.counters["allocs_beyond_writer"] =
      allocations_of([&] { rig.query(kSnapshotText); }) -
      allocations_of([&] { benchmark::DoNotOptimize(render(*document)); });
}
BENCHMARK(BM_Goal801VersusFastWriter)->UseManualTime();

// Every member of a built document, nested ones included, written once with
// the value it already has: what a rebuild cannot go below.
class WriteEachMemberOnce {
 public:
  explicit WriteEachMemberOnce(const Json::Value& built)
      : document_(built),
        top_(members_of(document_)),
        alerts_(members_of(document_["AlertArray"])) {}

  void operator()() {
    for (const auto& [key, value] : top_) document_[key] = value;
    Json::Value& nested = document_["AlertArray"];
    for (const auto& [key, value] : alerts_) nested[key] = value;
    benchmark::ClobberMemory();
  }

  std::size_t members() const { return top_.size() + 1 + alerts_.size(); }

 private:
  using Members = std::vector<std::pair<std::string, Json::Value>>;
  static Members members_of(const Json::Value& object) {
    Members members;
    for (const std::string& key : object.getMemberNames()) {
      if (!object[key].isObject()) members.emplace_back(key, object[key]);
    }
    return members;
  }

  Json::Value document_;
  Members top_;
  Members alerts_;
};

// Goal: a rebuild touches each member once. 803 after a new round is the
// rebuild alone.
void BM_GoalRebuildVersusWritingEachMemberOnce(benchmark::State& state) {
  SnapshotRig rig;
  const Json::Value* document = document_of(rig);
  if (document == nullptr) return state.SkipWithError("803 hands out no document");
  WriteEachMemberOnce write_each_member_once(*document);
  const std::vector<double> seconds =
      figures::time_in_turn(state, {[&] {
                                      rig.device.last_update_ += boost::posix_time::seconds(1);
                                      benchmark::DoNotOptimize(rig.query(kSnapshotAddress));
                                    },
                                    std::ref(write_each_member_once)});
  state.counters["x_writing_each_once"] = seconds[0] / seconds[1];
  state.counters["members"] = static_cast<double>(write_each_member_once.members());
}
BENCHMARK(BM_GoalRebuildVersusWritingEachMemberOnce)->UseManualTime();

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
