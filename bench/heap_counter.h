#pragma once

#include <cstdint>

// Counts the heap traffic of the calling thread. The benchmark binary replaces
// malloc and the global operator new with counting versions, so that the JSON
// library's own string copies are counted beside the containers' nodes.
namespace heap {

struct Tally {
  std::uint64_t allocations = 0;
  std::int64_t bytes_in_use = 0;  // usable size of the blocks this thread holds
};

Tally now();

}  // namespace heap
