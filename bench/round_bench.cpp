#include <benchmark/benchmark.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "bench/bench_host.h"
#include "bench/figures.h"
#include "bench/floor.h"

namespace {

void BM_PollRound(benchmark::State& state, int scheme) {
  BenchRig rig(scheme);
  complete_round(rig.device);  // the batch's first growth
  const figures::HeapMeter meter;
  for (auto _ : state) {
    complete_round(rig.device);
  }
  meter.report(state);
}
BENCHMARK_CAPTURE(BM_PollRound, scheme_1, 1);
BENCHMARK_CAPTURE(BM_PollRound, scheme_2, 2);
BENCHMARK_CAPTURE(BM_PollRound, fallback, 0);
BENCHMARK_CAPTURE(BM_PollRound, scheme_3, 3);

// Steps 11 to 20: each answer copied into the record and the next read issued.
void BM_PollSteps11To20(benchmark::State& state) {
  BenchRig rig(1);
  const figures::HeapMeter meter;
  for (auto _ : state) {
    answer_steps(rig.device, kFirstPollStep, kLastPollStep - 1);
  }
  meter.report(state);
}
BENCHMARK(BM_PollSteps11To20);

// The checks that one alarm round hands the host, copied out of its batch.
std::vector<rule_value> checks_of_a_round(BenchKR40& device) {
  complete_round(device);
  device.check_seq_ = 1;
  device.RunCheckThreshold();
  std::vector<rule_value> checks = device.rule_batch_;
  device.ClearRuleBatch();
  return checks;
}

void hand_to_host(BenchKR40& device, const std::vector<rule_value>& checks) {
  for (const rule_value& c : checks) {
    device.CheckThresholdBool(c.kind, c.code, c.code2, c.category, c.name, c.active, c.seq);
  }
  device.ClearRuleBatch();
}

// The batch keeps its capacity between rounds, as RoundDone leaves it.
void BM_AlarmRound(benchmark::State& state, int scheme) {
  BenchRig rig(scheme);
  BenchKR40& device = rig.device;
  checks_of_a_round(device);
  checks_of_a_round(device);  // the batch's entries filled and kept for reuse
  const figures::HeapMeter meter;
  for (auto _ : state) {
    device.check_seq_ = 1;
    device.RunCheckThreshold();
    device.ClearRuleBatch();
  }
  meter.report(state);
}
BENCHMARK_CAPTURE(BM_AlarmRound, scheme_1, 1);
BENCHMARK_CAPTURE(BM_AlarmRound, scheme_2, 2);
BENCHMARK_CAPTURE(BM_AlarmRound, fallback, 0);
BENCHMARK_CAPTURE(BM_AlarmRound, scheme_3, 3);

// The host's side of the alarm round: its CheckThresholdBool fed with the
// checks of one round, their strings built beforehand, and the batch cleared.
// What the round costs beyond this is the driver's.
void BM_HostBatchIntake(benchmark::State& state, int scheme) {
  BenchRig rig(scheme);
  const std::vector<rule_value> checks = checks_of_a_round(rig.device);
  const figures::HeapMeter meter;
  for (auto _ : state) hand_to_host(rig.device, checks);
  meter.report(state);
}
BENCHMARK_CAPTURE(BM_HostBatchIntake, scheme_1, 1);
BENCHMARK_CAPTURE(BM_HostBatchIntake, scheme_2, 2);
BENCHMARK_CAPTURE(BM_HostBatchIntake, fallback, 0);

// The host's threshold engine judging one round's batch against the states
// the last round left: no alarm begins or ends, as in nearly every round.
void BM_ThresholdEngine(benchmark::State& state, int scheme) {
  BenchRig rig(scheme);
  const std::vector<rule_value> checks = checks_of_a_round(rig.device);
  VornController engine;
  const std::int64_t before = heap::now().bytes_in_use;
  engine.CheckBatch(rig.device, checks);  // the states' first round
  const std::int64_t held = heap::now().bytes_in_use - before;
  const figures::HeapMeter meter;
  for (auto _ : state) benchmark::DoNotOptimize(engine.CheckBatch(rig.device, checks));
  meter.report(state);
  // What the engine keeps for a device: its states and where each check stood.
  state.counters["heap_bytes"] = static_cast<double>(held);
}
BENCHMARK_CAPTURE(BM_ThresholdEngine, scheme_1, 1);
BENCHMARK_CAPTURE(BM_ThresholdEngine, fallback, 0);

// Goal: a whole round in scheme 1 within 5 times the floor. The round, the
// host's intake of its checks and the floor are timed in turn, so that the
// ratios hold on a busy machine: `x_floor` for the whole round, `own_x_floor`
// for what is left of it without the host's intake.
void BM_GoalRoundVersusFloor(benchmark::State& state) {
  BenchRig rig(1);
  BenchKR40& device = rig.device;
  const std::vector<rule_value> checks = checks_of_a_round(device);
  // Run often enough per turn that reading the clock costs it nothing.
  constexpr int kFloorRuns = 16;
  Floor floor;
  const std::vector<double> seconds = figures::time_in_turn(
      state, {[&] { complete_round(device); }, [&] { hand_to_host(device, checks); },
              [&] {
                for (int i = 0; i < kFloorRuns; ++i) floor();
              }});
  const double floor_seconds = seconds[2] / kFloorRuns;
  state.counters["x_floor"] = seconds[0] / floor_seconds;
  state.counters["own_x_floor"] = (seconds[0] - seconds[1]) / floor_seconds;
}
BENCHMARK(BM_GoalRoundVersusFloor)->UseManualTime();

// The heap that a scheme's first round in the process keeps for good: the
// texts the alarm round builds once and every device shares. The second
// device's first round shows what a round keeps per device.
double first_round_heap(int scheme) {
  BenchRig rig(scheme);
  const std::int64_t before = heap::now().bytes_in_use;
  complete_round(rig.device);
  return static_cast<double>(heap::now().bytes_in_use - before);
}

}  // namespace

void figures::report_shared_texts(std::ostream& out) {
  first_round_heap(3);  // the process's first round: time zone, streams
  // The alarm names, which every scheme shares, come with the first scheme.
  out << "Heap the alarm round's texts take once per process, shared by all devices:\n";
  for (const auto& [name, scheme] : {std::pair{"scheme_1", 1}, {"scheme_2", 2}, {"fallback", 0}}) {
    const double first = first_round_heap(scheme);
    const double shared = first - first_round_heap(scheme);
    out << "  " << name << ": " << shared << " bytes\n";
  }
}
