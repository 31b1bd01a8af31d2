// What a round costs the north side, step by step: the device's document by
// its address (code 803) against rendering it (801) and reading it back, the
// round's values taken from it once, the values message and the page's answer
// rendered from those, and an alarm event's message. Ratios within
// one run are the figures to compare.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "core/device_io.h"
#include "core/round_values.h"
#include "mqtt/mqtt_messages.h"

namespace {

struct NorthRig : BenchRig {
  NorthRig() : BenchRig(1) {
    complete_round(device);
    text = snapshot_text(device);
    document = snapshot_value(text);
  }
  QuietStdout quiet;
  std::string text;
  Json::Value document;
  DeviceRef ref{7, "kr40", "tcp:127.0.0.1:1502", 1, "device 7"};
  RoundTime time{1766052005, "2025-12-18 10:00:05"};
  std::shared_ptr<const DeviceProfile> profile =
      std::make_shared<const DeviceProfile>(read_device_profile(KR40_PROFILE_PATH));
};

// The device's document as text, after a round (so that it is rebuilt).
void BM_NorthSnapshotText(benchmark::State& state) {
  NorthRig rig;
  for (auto _ : state) {
    rig.device.last_update_ += boost::posix_time::seconds(1);
    benchmark::DoNotOptimize(snapshot_text(rig.device));
  }
}
BENCHMARK(BM_NorthSnapshotText);

// The live document by its address, after a round (so that it is rebuilt):
// what the run's core hands its sinks.
void BM_NorthSnapshotDocument(benchmark::State& state) {
  NorthRig rig;
  for (auto _ : state) {
    rig.device.last_update_ += boost::posix_time::seconds(1);
    benchmark::DoNotOptimize(snapshot_document(rig.device));
  }
}
BENCHMARK(BM_NorthSnapshotDocument);

// The text read back as a document.
void BM_NorthSnapshotParse(benchmark::State& state) {
  NorthRig rig;
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_value(rig.text));
  state.counters["text_bytes"] = static_cast<double>(rig.text.size());
}
BENCHMARK(BM_NorthSnapshotParse);

// The round's values taken from the document: once a round, for every sink.
void BM_NorthRoundValues(benchmark::State& state) {
  NorthRig rig;
  for (auto _ : state) {
    benchmark::DoNotOptimize(take_round_values(rig.profile, rig.time, rig.document));
  }
}
BENCHMARK(BM_NorthRoundValues);

// The round's values message from the values taken, as the MQTT sink writes it.
void BM_NorthValuesPayload(benchmark::State& state) {
  NorthRig rig;
  const RoundEvent event{
      rig.ref,
      rig.time,
      nullptr,
      0,
      std::chrono::milliseconds(20),
      std::make_shared<const RoundValues>(take_round_values(rig.profile, rig.time, rig.document))};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string payload = values_payload(event, *rig.profile);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NorthValuesPayload);

// The same message made anew as a tree and written: what the kept message spares.
void BM_NorthValuesMessageMadeAnew(benchmark::State& state) {
  NorthRig rig;
  const RoundValues values = take_round_values(rig.profile, rig.time, rig.document);
  for (auto _ : state) {
    const std::string payload = compact_json(profiled_values(rig.ref, values));
    benchmark::DoNotOptimize(payload.data());
  }
}
BENCHMARK(BM_NorthValuesMessageMadeAnew);

// The page's answer of a unit's values, rendered on request from those.
void BM_NorthPageValues(benchmark::State& state) {
  NorthRig rig;
  const RoundValues values = take_round_values(rig.profile, rig.time, rig.document);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string answer = compact_json(round_values(rig.ref, values));
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NorthPageValues);

void BM_NorthAlarmPayload(benchmark::State& state) {
  NorthRig rig;
  const AlarmEvent event{rig.ref, true, "601230A04001", "精密空调", "火警故障", rig.time};
  for (auto _ : state) benchmark::DoNotOptimize(alarm_payload(event));
}
BENCHMARK(BM_NorthAlarmPayload);

}  // namespace

BENCHMARK_MAIN();
