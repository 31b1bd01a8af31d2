#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <vector>

#include "bench/heap_counter.h"

namespace figures {

// Every figure is also given as a multiple of this one.
constexpr const char* kFloor = "floor";

// Measured before any benchmark runs, since only a process's first rounds show it.
void report_shared_texts(std::ostream& out);

// Times the parts in turn, the order rotating every iteration, so that a busy
// spell of the machine falls on all of them alike, and returns each part's
// seconds over the run. The benchmark's (manual) time is the first part's:
// register it with UseManualTime().
inline std::vector<double> time_in_turn(benchmark::State& state,
                                        const std::vector<std::function<void()>>& parts) {
  using clock = std::chrono::steady_clock;
  std::vector<double> seconds(parts.size());
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const std::size_t part = (first + k) % parts.size();
      const auto start = clock::now();
      parts[part]();
      const std::chrono::duration<double> took = clock::now() - start;
      seconds[part] += took.count();
      if (part == 0) state.SetIterationTime(took.count());
    }
    first = (first + 1) % parts.size();
  }
  return seconds;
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
