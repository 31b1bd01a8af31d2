// The process's own metrics, read from /proc as Prometheus clients read them.

#include "metrics/process_collector.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the collector of the process's own metrics by rendering it to Prometheus text and reading
// that text back. Two tests point it at a folder laid out like /proc with known numbers, one of
// them with files taken away, and another lets it read the real /proc of the test process. The
// last ones call the parsers of the stat, limits and boot time texts directly with whole, cut and
// odd input.
std::string text_of(const prometheus::Collectable& collectable) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, collectable.Collect());
  return out.str();
}

// The number of the sample line `name N`, or -1.
double sample(const std::string& text, const std::string& name) {
  // The newline before the name keeps the HELP and TYPE lines from matching, and the space after
  // it keeps out longer names and series with labels.
  const auto at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  // The 2 skips the newline and the space around the name; stod then stops at the end of the line.
  return std::stod(text.substr(at + name.size() + 2));
}

// A process whose command name holds a space and a parenthesis, as a
// program may name itself: utime 250, stime 150, starttime 1000 ticks,
// vsize 8192000, rss 300 pages.
constexpr const char* kStat =
    "4242 (vorn host) x) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 150 0 0 20 0 3 0 1000 "
    "8192000 300 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 2 0 0 0 0 0\n";
// The soft and hard limits differ so that a test can tell which was read: 1024 is the soft one.
constexpr const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 524288               files     \n";

// /proc of a made-up process with three descriptors, booted at 1700000000.
std::filesystem::path fake_proc() {
  // A folder per test: ctest runs the tests at once, each in a process of its own.
  const auto dir =
      std::filesystem::path(::testing::TempDir()) /
      (std::string("fake_proc.") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // What an earlier run left goes first, since a stray entry in fd would change the count of
  // descriptors.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "self" / "fd");
  // The unnamed stream closes at the end of its statement, so the text is on disk before a
  // collector reads it.
  std::ofstream(dir / "self" / "stat") << kStat;
  std::ofstream(dir / "self" / "limits") << kLimits;
  // Empty files do here, as the expected count of 3 comes from the entries alone.
  for (const char* fd : {"0", "1", "2"}) std::ofstream(dir / "self" / "fd" / fd);
  // btime stands after other lines, so it has to be found by its key and not by its place.
  std::ofstream(dir / "stat") << "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1700000000\nprocesses 7\n";
  return dir;
}

TEST(ProcessCollector, ReadsEachMetricFromItsProcFile) {
  const auto proc = fake_proc();
  const ProcessCollector collector((proc / "self").string(), proc.string());
  const std::string text = text_of(collector);
  // Ticks and page size come from the running machine, so the expected values hold on any. With
  // 100 ticks a second, 250 + 150 ticks are 4 s of CPU time, and a start 1000 ticks after boot is
  // 1700000010.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  EXPECT_DOUBLE_EQ(sample(text, "process_cpu_seconds_total"), 400 / ticks);
  EXPECT_DOUBLE_EQ(sample(text, "process_virtual_memory_bytes"), 8192000);
  EXPECT_DOUBLE_EQ(sample(text, "process_resident_memory_bytes"), 300 * page);
  EXPECT_DOUBLE_EQ(sample(text, "process_start_time_seconds"), 1700000000 + 1000 / ticks);
  EXPECT_DOUBLE_EQ(sample(text, "process_open_fds"), 3);
  EXPECT_DOUBLE_EQ(sample(text, "process_max_fds"), 1024);
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE process_open_fds gauge\n"));
  EXPECT_THAT(text, HasSubstr("vornhost_build_info{version=\"" VORNHOST_VERSION "\"} 1\n"));
}

TEST(ProcessCollector, AFileItCannotReadLeavesOnlyItsOwnMetricsOut) {
  const auto proc = fake_proc();
  // The process's own stat still gives the start in ticks, but without the boot time that is no
  // point in time.
  std::filesystem::remove(proc / "stat");  // no boot time
  std::filesystem::remove(proc / "self" / "limits");
  const std::string text = text_of(ProcessCollector((proc / "self").string(), proc.string()));
  EXPECT_THAT(text, Not(HasSubstr("process_start_time_seconds")));
  EXPECT_THAT(text, Not(HasSubstr("process_max_fds")));
  // These two come from self/stat and self/fd, which are still there.
  EXPECT_DOUBLE_EQ(sample(text, "process_virtual_memory_bytes"), 8192000);
  EXPECT_DOUBLE_EQ(sample(text, "process_open_fds"), 3);
}

TEST(ProcessCollector, TellsThisProcessAsItIs) {
  const ProcessCollector collector;
  const std::string before = text_of(collector);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string after = text_of(collector);
  ::close(fd);
  // Compared by difference, because the runner may hand the test any number of open descriptors,
  // and whatever a scrape opens for itself counts in both.
  EXPECT_EQ(sample(after, "process_open_fds"), sample(before, "process_open_fds") + 1);
  EXPECT_GT(sample(before, "process_resident_memory_bytes"), 0);
  EXPECT_GE(sample(before, "process_virtual_memory_bytes"),
            sample(before, "process_resident_memory_bytes"));
  EXPECT_GT(sample(before, "process_max_fds"), 0);
  // Started since the machine booted and not in the future: a loose bound.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(sample(before, "process_start_time_seconds"), now + 5);
  // This bound also catches a missing metric: its -1 would pass the check above but not this one.
  EXPECT_GT(sample(before, "process_start_time_seconds"), now - 10 * 86400);
}

struct StatCase {
  const char* what;
  const char* stat;
  bool parses;
};

// GoogleTest finds this by argument type; without it a failing case would be shown as the raw
// bytes of its pointers.
void PrintTo(const StatCase& c, std::ostream* os) {
  *os << c.what;
}

class ProcessStatText : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcessStatText, ParsesOnlyAWholeStatLine) {
  EXPECT_EQ(parse_process_stat(GetParam().stat, 100, 4096).has_value(), GetParam().parses);
}

// cut_before_rss ends with the virtual size, one field short; not_numbers has x and y where utime
// and stime stand. The names become part of the test names, so they keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessStatText,
    ::testing::Values(StatCase{"whole", kStat, true}, StatCase{"empty", "", false},
                      StatCase{"no_name", "4242 S 1 2 3", false},
                      StatCase{"cut_before_rss",
                               "1 (a) S 1 1 1 0 -1 0 0 0 0 0 250 150 0 0 20 0 3 0 1000 8192000",
                               false},
                      StatCase{"not_numbers",
                               "1 (a) S 1 1 1 0 -1 0 0 0 0 0 x y 0 0 20 0 3 0 1000 8192000 300",
                               false}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(ProcessLimits, AnUnlimitedOrMissingLimitIsNone) {
  EXPECT_EQ(parse_max_open_files(kLimits), 1024);
  EXPECT_EQ(
      parse_max_open_files("Max open files            unlimited            unlimited   files\n"),
      std::nullopt);
  // Here the line is missing altogether, which gives the same result as a limit without a number.
  EXPECT_EQ(parse_max_open_files("Max cpu time              unlimited            unlimited\n"),
            std::nullopt);
  EXPECT_EQ(parse_boot_time("cpu 1 2\nbtime 17\n"), 17);
  EXPECT_EQ(parse_boot_time("cpu 1 2\n"), std::nullopt);
}

}  // namespace
