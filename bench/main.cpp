#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/figures.h"

namespace {

double nanoseconds(const benchmark::BenchmarkReporter::Run& run) {
  double per_unit = 1.0;
  switch (run.time_unit) {
    case benchmark::kNanosecond:
      break;
    case benchmark::kMicrosecond:
      per_unit = 1e3;
      break;
    case benchmark::kMillisecond:
      per_unit = 1e6;
      break;
    case benchmark::kSecond:
      per_unit = 1e9;
      break;
  }
  // A benchmark that times itself reports the time of its own figure.
  const bool manual = run.run_name.time_type == "manual_time";
  return (manual ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) * per_unit;
}

// The benchmark and its arguments, without the run's settings.
std::string name_of(const benchmark::BenchmarkReporter::Run& run) {
  const std::string& args = run.run_name.args;
  return run.run_name.function_name + (args.empty() ? "" : "/" + args);
}

// The console report, then every figure of the same run as a multiple of the
// floor, with its counters.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  // Each figure is the best of its repetitions: a busy machine only ever adds
  // time. With repetitions the console shows their statistics only.
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.repetitions <= 1 || run.run_type == Run::RT_Aggregate) shown.push_back(run);
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Figure& figure = figures_[name_of(run)];
      const double ns = nanoseconds(run);
      if (figure.repetitions++ == 0 || ns < figure.nanoseconds) {
        figure.nanoseconds = ns;
        figure.counters = run.counters;
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  // The floor first, then the other figures by name.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    const auto floor = figures_.find(figures::kFloor);
    const double floor_ns = floor == figures_.end() ? 0 : floor->second.nanoseconds;
    char line[200];
    std::snprintf(line, sizeof line, "\n%-50s %9s %12s  %s\n", "figure (best of its runs)",
                  "x floor", "ns", "counters per iteration");
    out << line;
    const auto row = [&](const std::string& name, const Figure& figure) {
      if (floor_ns > 0) {
        std::snprintf(line, sizeof line, "%-50s %9.2f %12.1f ", name.c_str(),
                      figure.nanoseconds / floor_ns, figure.nanoseconds);
      } else {
        std::snprintf(line, sizeof line, "%-50s %9s %12.1f ", name.c_str(), "-",
                      figure.nanoseconds);
      }
      out << line;
      for (const auto& [counter, value] : figure.counters) {
        std::snprintf(line, sizeof line, " %s=%.6g", counter.c_str(), static_cast<double>(value));
        out << line;
      }
      out << '\n';
    };
    if (floor != figures_.end()) row(floor->first, floor->second);
    for (const auto& [name, figure] : figures_) {
      if (name != figures::kFloor) row(name, figure);
    }
    out.flush();
  }

 private:
  struct Figure {
    int repetitions = 0;
    double nanoseconds = 0;
    benchmark::UserCounters counters;
  };
  std::map<std::string, Figure> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The driver's diagnostic lines are formatted as on the unit but discarded,
  // so that no terminal or pipe is timed; the report keeps standard output.
  std::ostream report(std::cout.rdbuf());
  const QuietStdout quiet;
  RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&std::cerr);
  figures::report_shared_texts(report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
