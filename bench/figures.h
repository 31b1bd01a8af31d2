#pragma once

#include <benchmark/benchmark.h>

#include "bench/heap_counter.h"

namespace figures {

// Every figure is also given as a multiple of this one.
constexpr const char* kFloor = "floor";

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
