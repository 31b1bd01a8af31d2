#include "bench/mode_sampler.h"

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr std::size_t kRingPages = 64;  // a power of two: 32768 samples a stream

int open_stream(pid_t thread, bool kernel, std::chrono::microseconds period) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  attr.sample_period = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(period).count());
  attr.sample_type = 0;  // a sample is its header alone: only their number counts
  attr.exclude_kernel = kernel ? 0 : 1;
  attr.exclude_user = kernel ? 1 : 0;
  attr.exclude_hv = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, thread, -1, -1, 0));
}

}  // namespace

ModeSampler::ModeSampler(std::chrono::microseconds period) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ring_bytes_ = kRingPages * page;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t thread = std::stoi(task.path().filename().string());
    for (const bool kernel : {false, true}) {
      Stream stream;
      stream.kernel = kernel;
      stream.fd = open_stream(thread, kernel, period);
      if (stream.fd >= 0) {
        stream.ring =
            mmap(nullptr, page + ring_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, stream.fd, 0);
        if (stream.ring == MAP_FAILED) stream.ring = nullptr;
      }
      if (stream.ring == nullptr) refused_ = true;
      streams_.push_back(stream);
    }
  }
}

ModeSampler::~ModeSampler() {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (const Stream& stream : streams_) {
    if (stream.ring != nullptr) munmap(stream.ring, page + ring_bytes_);
    if (stream.fd >= 0) close(stream.fd);
  }
}

// The samples in a stream's ring; `lost` is set when the kernel had to drop
// some, or anything else turns up.
std::size_t ModeSampler::count(const Stream& stream, bool& lost) const {
  if (stream.ring == nullptr) return 0;
  const auto* control = static_cast<const perf_event_mmap_page*>(stream.ring);
  const std::uint64_t head = __atomic_load_n(&control->data_head, __ATOMIC_ACQUIRE);
  const auto* data = static_cast<const unsigned char*>(stream.ring) + control->data_offset;
  std::size_t samples = 0;
  for (std::uint64_t at = 0; at < head;) {
    perf_event_header header;
    for (std::size_t i = 0; i < sizeof header; ++i) {
      reinterpret_cast<unsigned char*>(&header)[i] = data[(at + i) % ring_bytes_];
    }
    if (header.size == 0) break;
    if (header.type == PERF_RECORD_SAMPLE) {
      ++samples;
    } else if (header.type == PERF_RECORD_LOST) {
      lost = true;
    }
    at += header.size;
  }
  // A full ring takes no more samples, and says so only once it has room.
  if (head + 64 > ring_bytes_) lost = true;
  return samples;
}

bool ModeSampler::ok() const {
  if (refused_) return false;
  bool lost = false;
  for (const Stream& stream : streams_) count(stream, lost);
  return !lost;
}

double ModeSampler::kernel_share() const {
  std::size_t kernel = 0;
  std::size_t all = 0;
  bool lost = false;
  for (const Stream& stream : streams_) {
    const std::size_t samples = count(stream, lost);
    all += samples;
    if (stream.kernel) kernel += samples;
  }
  return all == 0 ? 0.0 : static_cast<double>(kernel) / static_cast<double>(all);
}
