#pragma once

#include <benchmark/benchmark.h>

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
    {"801 without rebuild, x rendering", "BM_Snapshot801Current", nullptr, "BM_SnapshotRender"},
    {"803 with rebuild, x writing each member once", "BM_Snapshot803Rebuild", nullptr,
     "BM_SnapshotWriteEachMemberOnce"},
};

// Measured before any benchmark runs, since only a process's first rounds show it.
void report_shared_texts(std::ostream& out);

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
