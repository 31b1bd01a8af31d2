/*
 * Reads the process's CPU time, memory, start time and descriptor counts from the proc filesystem
 * and shows them as metric families. Collect reads the texts afresh at each call and hands them to
 * the parse functions, which work on text alone and touch no files. Each step yields an optional,
 * and an empty one drops the families that depend on it while the others are still shown.
 */
#include "metrics/process_collector.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "metrics/families.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Read to the end of the stream and not by file size, as files in /proc report a size of 0.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

MetricFamily single(const char* name, const char* help, MetricType type, double value,
                    std::vector<ClientMetric::Label> labels = {}) {
  MetricFamily family = metric_family(name, help, type);
  family.metric.push_back(sample_of(type, std::move(labels), value));
  return family;
}

// Counts what a folder holds without throwing; a folder that cannot be opened gives null, not 0.
// The standard iterator leaves out "." and "..".
std::optional<double> count_entries(const std::string& dir) {
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) return std::nullopt;
  double count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    ++count;
  }
  return count;
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view stat, long ticks_per_second,
                                              long page_size) {
  // The command name, in parentheses, may hold spaces and parentheses of its
  // own: the fields start after the last ')'. Field 3 (state) comes first.
  const auto close = stat.rfind(')');
  // sysconf gives -1 when it fails, and the tick rate is a divisor below, so a rate of 0 or less
  // ends here.
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(close + 1))};
  // Three empty entries make the index equal the field number: index 0 is unused, 1 and 2 stand
  // for the PID and the name, and the first word read, the state, lands at 3.
  std::vector<std::string> field(3);  // fields 1 and 2 are before the ')'
  for (std::string word; fields >> word;) field.push_back(word);
  constexpr std::size_t kUtime = 14, kStime = 15, kStartTime = 22, kVsize = 23, kRss = 24;
  // kRss is the highest index used, so this one check covers the others; later fields may be
  // missing.
  if (field.size() <= kRss) return std::nullopt;
  try {
    const double ticks = static_cast<double>(ticks_per_second);
    ProcessStat result;
    // Ticks become seconds: with 100 ticks a second, 150 user and 50 system ticks give 2 seconds.
    result.cpu_seconds = (std::stod(field[kUtime]) + std::stod(field[kStime])) / ticks;
    result.start_seconds_after_boot = std::stod(field[kStartTime]) / ticks;
    result.virtual_bytes = std::stod(field[kVsize]);
    // The kernel counts resident memory in pages, unlike the virtual size, which is in bytes
    // already: 1000 pages of 4096 bytes are 4096000.
    result.resident_bytes = std::stod(field[kRss]) * static_cast<double>(page_size);
    return result;
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
}

std::optional<double> parse_boot_time(std::string_view proc_stat) {
  std::istringstream lines{std::string(proc_stat)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    double seconds = 0;
    // The comparison stands before the second read, so numbers on other lines are not taken; a
    // "btime" line without a number is passed over.
    if (words >> name && name == "btime" && words >> seconds) return seconds;
  }
  return std::nullopt;
}

std::optional<double> parse_max_open_files(std::string_view limits) {
  constexpr std::string_view kName = "Max open files";
  std::istringstream lines{std::string(limits)};
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, kName.size(), kName) != 0) continue;
    // The limit's name itself holds spaces, so it is cut off before splitting: from "Max open
    // files  1024  4096  files" the first word left is "1024", the soft limit.
    std::istringstream words(line.substr(kName.size()));
    std::string soft;
    if (!(words >> soft)) return std::nullopt;
    // No number stands for "no limit", so the metric is left out.
    if (soft == "unlimited") return std::nullopt;
    try {
      return std::stod(soft);
    } catch (const std::logic_error&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Tick rate and page size are asked for once, as they stay the same while the process runs.
ProcessCollector::ProcessCollector(std::string process, std::string proc)
    : process_(std::move(process)),
      proc_(std::move(proc)),
      ticks_per_second_(sysconf(_SC_CLK_TCK)),
      page_size_(sysconf(_SC_PAGESIZE)) {}

std::vector<MetricFamily> ProcessCollector::Collect() const {
  std::vector<MetricFamily> families;
  // Depends on no file, so at least this family is shown even where /proc cannot be read.
  families.push_back(single("vornhost_build_info", "The program's version, as labels; always 1.",
                            MetricType::Gauge, 1, {{"version", VORNHOST_VERSION}}));

  const auto stat_text = read_text(process_ + "/stat");
  const auto stat =
      stat_text ? parse_process_stat(*stat_text, ticks_per_second_, page_size_) : std::nullopt;
  // One unreadable or malformed stat line drops all four families in this block, the start time
  // included.
  if (stat) {
    families.push_back(single("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, stat->cpu_seconds));
    families.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge, stat->resident_bytes));
    families.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge, stat->virtual_bytes));
    // The process's start is counted from boot, so the epoch time needs the system's stat as well:
    // boot at 1700000000 and a start 50 seconds later give 1700000050. Without the boot time just
    // this family is missing.
    const auto boot_text = read_text(proc_ + "/stat");
    if (const auto boot = boot_text ? parse_boot_time(*boot_text) : std::nullopt) {
      families.push_back(single("process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.",
                                MetricType::Gauge, *boot + stat->start_seconds_after_boot));
    }
  }
  if (const auto open = count_entries(process_ + "/fd")) {
    families.push_back(
        single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *open));
  }
  const auto limits = read_text(process_ + "/limits");
  if (const auto max = limits ? parse_max_open_files(*limits) : std::nullopt) {
    families.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, *max));
  }
  return families;
}
