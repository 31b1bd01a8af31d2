#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <ostream>

#include "bench/heap_counter.h"

namespace figures {

// Every figure is also given as a multiple of this one.
constexpr const char* kFloor = "floor";

// Goals that compare figures of the same run: (figure - less) / reference,
// `less` being optional.
struct Comparison {
  const char* what;
  const char* figure;
  const char* less;
  const char* reference;
};
constexpr Comparison kComparisons[] = {
    {"round, scheme 1, x floor", "BM_PollRound/scheme_1", nullptr, kFloor},
    {"round, scheme 1, less the host's intake, x floor", "BM_PollRound/scheme_1",
     "BM_HostBatchIntake/scheme_1", kFloor},
};

// Measured before any benchmark runs, since only a process's first rounds show it.
void report_shared_texts(std::ostream& out);

// Times `figure` and `reference` in turn, each of them first every other
// iteration, so that a busy spell of the machine falls on both alike. The
// benchmark's (manual) time is the figure's; `x_reference` is the figure's time
// over the reference's. Register with UseManualTime().
template <typename Figure, typename Reference>
void time_against(benchmark::State& state, Figure&& figure, Reference&& reference) {
  using clock = std::chrono::steady_clock;
  double figure_seconds = 0;
  double reference_seconds = 0;
  bool figure_first = true;
  for (auto _ : state) {
    const auto start = clock::now();
    figure_first ? figure() : reference();
    const auto middle = clock::now();
    figure_first ? reference() : figure();
    const auto end = clock::now();
    const std::chrono::duration<double> first = middle - start;
    const std::chrono::duration<double> second = end - middle;
    const double figure_time = figure_first ? first.count() : second.count();
    figure_seconds += figure_time;
    reference_seconds += figure_first ? second.count() : first.count();
    state.SetIterationTime(figure_time);
    figure_first = !figure_first;
  }
  state.counters["x_reference"] = figure_seconds / reference_seconds;
}

// Heap traffic of a benchmark's timed loop, as counters per iteration.
class HeapMeter {
 public:
  HeapMeter() : start_(heap::now()) {}

  void report(benchmark::State& state) const {
    const heap::Tally end = heap::now();
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(end.allocations - start_.allocations),
                           benchmark::Counter::kAvgIterations);
  }

 private:
  heap::Tally start_;
};

}  // namespace figures
