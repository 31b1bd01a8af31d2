#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

// The process's own metrics under the names every Prometheus client gives
// them, read from /proc at each scrape:
//   process_cpu_seconds_total, process_resident_memory_bytes,
//   process_virtual_memory_bytes, process_start_time_seconds,
//   process_open_fds, process_max_fds
// and vornhost_build_info{version=...} 1.
class ProcessCollector final : public prometheus::Collectable {
 public:
  // `process`: the process's folder ("/proc/self"); `proc`: the system's
  // ("/proc"), for the boot time. A file it cannot read leaves its metrics out.
  explicit ProcessCollector(std::string process = "/proc/self", std::string proc = "/proc");

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string process_;
  std::string proc_;
  long ticks_per_second_;
  long page_size_;
};

// What /proc/PID/stat tells, in the units of the metrics.
struct ProcessStat {
  double cpu_seconds = 0;  // user and system
  double virtual_bytes = 0;
  double resident_bytes = 0;
  double start_seconds_after_boot = 0;
};
// Null for a text that is not a stat line.
std::optional<ProcessStat> parse_process_stat(std::string_view stat, long ticks_per_second,
                                              long page_size);
// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<double> parse_boot_time(std::string_view proc_stat);
// The soft limit of "Max open files" in /proc/PID/limits.
std::optional<double> parse_max_open_files(std::string_view limits);
