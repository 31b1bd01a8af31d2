#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

// Tells how a process's CPU time divides into user and kernel time by sampling
// each of its threads every `period` of the thread's CPU time, once in user mode
// and once in kernel mode. The kernel's own split comes from its 4 ms tick,
// which a process that runs in bursts of tens of microseconds between idle
// spells seldom meets, so for such a process it says little.
class ModeSampler {
 public:
  // Samples the threads the process has now.
  explicit ModeSampler(std::chrono::microseconds period);
  ~ModeSampler();
  ModeSampler(const ModeSampler&) = delete;
  ModeSampler& operator=(const ModeSampler&) = delete;

  // False when the kernel refused to sample (perf_event_paranoid) or dropped
  // samples; the share is then meaningless.
  bool ok() const;
  // The share of samples taken in kernel mode.
  double kernel_share() const;

 private:
  struct Stream {
    int fd = -1;
    void* ring = nullptr;
    bool kernel = false;
  };
  std::size_t count(const Stream& stream, bool& lost) const;

  std::vector<Stream> streams_;
  std::size_t ring_bytes_ = 0;
  bool refused_ = false;
};
