#pragma once

#include <cstdint>

// Counts the heap traffic of the calling thread. The benchmark binary replaces
// malloc and the global operator new with counting versions, so that the JSON
// library's own string copies are counted beside the containers' nodes.
namespace heap {

struct Tally {
  std::uint64_t allocations = 0;
  std::int64_t bytes_in_use = 0;  // usable size of the blocks this thread holds
  std::int64_t peak_bytes = 0;    // the most bytes_in_use has been since reset_peak()
};

Tally now();
// Starts the peak again from what is in use now; the tally as it is.
Tally reset_peak();

}  // namespace heap
