// kr40_host_bench: the host's device over its real TCP link, next to a bare
// libmodbus master, each against a simulator of its own, and the host's round
// time on a modelled serial line. Each measured side is a child process of its
// own, so that its CPU time is its process's alone.

#include <fcntl.h>
#include <modbus.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>
#include <json/writer.h>
#include <CLI/CLI.hpp>

#include "bench/bare_master.h"
#include "bench/mode_sampler.h"
#include "history/history_db.h"
#include "history/history_sink.h"
#include "tests/support/sim_process.h"
#include "vornhost/commands.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The frames of a poll round on an RTU line: requests of 8 bytes, answers of
// slave, function, byte count, data and CRC.
double wire_floor_ms(long baud, int bits_per_character) {
  double characters = 0;
  for (const PollRead& read : kPollReads) {
    const bool words = read.function == MODBUS_FC_READ_INPUT_REGISTERS ||
                       read.function == MODBUS_FC_READ_HOLDING_REGISTERS;
    const int data = words ? 2 * read.count : (read.count + 7) / 8;
    characters += 8 + (5 + data) + 2 * 3.5;
  }
  return characters * bits_per_character * 1000.0 / static_cast<double>(baud);
}

// CPU time of the calling process, in microseconds.
struct Cpu {
  double user = 0;
  double system = 0;
};
Cpu cpu_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(usage.ru_utime), us(usage.ru_stime)};
}

// What a measured side tells its parent: rounds in the window and the CPU
// time they took (the kernel's figure, exact in total), or the reason it could
// not run. The kernel's split of that time into user and system time comes
// from its 4 ms tick, which a process that runs in bursts of tens of
// microseconds seldom meets; the split is therefore taken from samples in a
// second window of the same length right after the first (kernel_share), since
// sampling itself costs CPU time.
struct Report {
  long rounds = 0;
  Cpu cpu;
  double kernel_share = -1;
  std::string failure;
};

// The windows of a measured side: the CPU time is taken over [from, to), the
// samples over [to, sampled_to).
struct Windows {
  Clock::time_point from, to, sampled_to;
};

// Every 50 us of CPU time, in user and in kernel mode.
constexpr std::chrono::microseconds kSamplePeriod{50};

void split(Report& report, const ModeSampler& sampler) {
  if (!sampler.ok()) return;
  report.kernel_share = sampler.kernel_share();
  const double total = report.cpu.user + report.cpu.system;
  report.cpu = {total * (1 - report.kernel_share), total * report.kernel_share};
}

void send_report(int fd, const Report& report) {
  char line[256];
  const int length = report.failure.empty()
                         ? std::snprintf(line, sizeof line, "%ld %.1f %.1f %.6f\n", report.rounds,
                                         report.cpu.user, report.cpu.system, report.kernel_share)
                         : std::snprintf(line, sizeof line, "failed %s\n", report.failure.c_str());
  const auto size = static_cast<std::size_t>(std::min<int>(length, sizeof line - 1));
  if (::write(fd, line, size) != static_cast<ssize_t>(size)) std::_Exit(3);
}

Report read_report(int fd) {
  std::string text;
  char chunk[256];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  Report report;
  if (text.rfind("failed ", 0) == 0) {
    report.failure = text.substr(7);
  } else if (std::sscanf(text.c_str(), "%ld %lf %lf %lf", &report.rounds, &report.cpu.user,
                         &report.cpu.system, &report.kernel_share) != 4) {
    report.failure = "no report";
  }
  return report;
}

void sleep_until(Clock::time_point when) {
  std::this_thread::sleep_until(when);
}

// (a) The bare master: the eleven reads on one libmodbus context, one round
// per interval, nothing done with the values.
Report bare_loop(int port, Clock::duration interval, const Windows& windows) {
  modbus_t* context = modbus_new_tcp("127.0.0.1", port);
  if (context == nullptr || modbus_set_slave(context, 1) != 0 || modbus_connect(context) != 0) {
    return {0, {}, -1, std::string("cannot connect: ") + modbus_strerror(errno)};
  }
  modbus_set_response_timeout(context, 1, 0);
  Report report;
  Cpu start;
  bool measuring = false;
  std::unique_ptr<ModeSampler> sampler;
  for (Clock::time_point due = Clock::now(); due < windows.sampled_to; due += interval) {
    sleep_until(due);
    if (!measuring && !sampler && due >= windows.from) {
      start = cpu_now();
      measuring = true;
    }
    if (measuring && due >= windows.to) {
      const Cpu end = cpu_now();
      report.cpu = {end.user - start.user, end.system - start.system};
      measuring = false;
      sampler = std::make_unique<ModeSampler>(kSamplePeriod);
    }
    if (!read_poll_round(context)) {
      const int error = errno;
      modbus_close(context);
      modbus_free(context);
      return {0, {}, -1, std::string("a read failed: ") + modbus_strerror(error)};
    }
    if (measuring) ++report.rounds;
  }
  if (sampler) split(report, *sampler);
  modbus_close(context);
  modbus_free(context);
  return report;
}

// A site of one device for `vornhost run`.
std::string write_site(const std::filesystem::path& dir, int port, Clock::duration interval) {
  Json::Value device;
  device["type"] = "kr40";
  device["data_id"] = 1;
  device["link"] = "tcp:127.0.0.1:" + std::to_string(port);
  device["interval_ms"] = static_cast<Json::Int64>(
      std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
  Json::Value site;
  site["plugin"] = KR40_PLUGIN_PATH;
  site["history_db"] = (dir / "history.db").string();
  site["devices"].append(device);
  const std::string path = (dir / "site.json").string();
  std::ofstream(path) << Json::FastWriter().write(site);
  return path;
}

// The records the site's history database holds of the device.
long stored_records(const std::string& db) {
  try {
    for (const auto& device : HistoryReader(db).devices()) {
      if (device.data_id == 1) return static_cast<long>(device.count);
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}

// (b) vornhost's run command with the site, in this process: its main loop,
// its bus worker over TCP, the plug-in's rounds, the threshold engine and the
// history database. A watcher thread takes the CPU time over the windows, counts
// the rounds by the records the database gained, asks for the counters with
// SIGUSR1 at the times given and finally stops the run with SIGTERM.
Report hosted_device(const std::string& site, const std::string& history, const Windows& windows,
                     const std::vector<Clock::time_point>& counters_at) {
  // Blocked before any thread starts, as run_site takes them with sigtimedwait.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Report report;
  std::thread watcher([&] {
    std::size_t next_counters = 0;
    const auto ask_counters_until = [&](Clock::time_point until) {
      for (; next_counters < counters_at.size() && counters_at[next_counters] <= until;
           ++next_counters) {
        sleep_until(counters_at[next_counters]);
        ::kill(::getpid(), SIGUSR1);
      }
      sleep_until(until);
    };
    ask_counters_until(windows.from);
    const Cpu start = cpu_now();
    const long stored = stored_records(history);
    ask_counters_until(windows.to);
    const Cpu end = cpu_now();
    report.rounds = stored_records(history) - stored;
    report.cpu = {end.user - start.user, end.system - start.system};
    if (windows.sampled_to > windows.to) {
      // The threads the run has by now: its main loop, the bus worker, this one.
      const ModeSampler sampler(kSamplePeriod);
      ask_counters_until(windows.sampled_to);
      split(report, sampler);
    }
    ::kill(::getpid(), SIGTERM);
  });
  const int status = run_site(site, install_paths().plugin_dir, {history_sink_kind()});
  watcher.join();
  if (status != 0) report.failure = "vornhost run ended with " + std::to_string(status);
  return report;
}

// Runs `side` in a child process whose standard output goes nowhere and whose
// standard error goes to `errors` (-1: nowhere); returns its pid and the end of
// the pipe its report arrives on.
template <typename Side>
std::pair<pid_t, int> start_side(Side side, int errors = -1) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  // Nothing buffered may be written twice.
  std::cout.flush();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    ::close(report[0]);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(nowhere, STDOUT_FILENO);
    ::dup2(errors >= 0 ? errors : nowhere, STDERR_FILENO);
    Report result;
    try {
      result = side();
    } catch (const std::exception& e) {
      result.failure = e.what();
    }
    send_report(report[1], result);
    std::_Exit(0);
  }
  ::close(report[1]);
  return {pid, report[0]};
}

Report finish_side(std::pair<pid_t, int> side) {
  const Report report = read_report(side.second);
  ::close(side.second);
  int status = 0;
  ::waitpid(side.first, &status, 0);
  return report;
}

const std::vector<std::string> kSim{KR40_SIM_PATH};

std::filesystem::path scratch_dir(const char* what) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kr40_host_bench-" + std::to_string(::getpid()) + "-" + what);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void print_side(const char* name, const Report& r) {
  if (!r.failure.empty()) {
    std::printf("%-34s failed: %s\n", name, r.failure.c_str());
    return;
  }
  const double n = static_cast<double>(std::max(r.rounds, 1L));
  std::printf("%-34s %7ld %12.1f %12.1f %12.1f%s\n", name, r.rounds, r.cpu.user / n,
              r.cpu.system / n, (r.cpu.user + r.cpu.system) / n,
              r.kernel_share < 0 ? "  (split by the kernel's tick)" : "");
}

int compare_cpu(double warmup_s, double window_s) {
  SimProcess bare_sim(kSim, {"--listen", "tcp:127.0.0.1:0"});
  SimProcess host_sim(kSim, {"--listen", "tcp:127.0.0.1:0"});
  const int bare_port = bare_sim.tcp_port();
  const int host_port = host_sim.tcp_port();
  const auto dir = scratch_dir("cpu");
  const std::string site = write_site(dir, host_port, 100ms);
  const auto start = Clock::now();
  const auto seconds = [](double n) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n));
  };
  Windows windows;
  windows.from = start + seconds(warmup_s);
  windows.to = windows.from + seconds(window_s);
  windows.sampled_to = windows.to + seconds(window_s);
  const auto bare = start_side([&] { return bare_loop(bare_port, 100ms, windows); });
  const auto hosted =
      start_side([&] { return hosted_device(site, (dir / "history.db").string(), windows, {}); });
  const Report a = finish_side(bare);
  const Report b = finish_side(hosted);
  std::filesystem::remove_all(dir);

  std::printf(
      "CPU per round over loopback TCP, one round per 100 ms, %.0f s measured, then as long "
      "sampled for the split:\n",
      window_s);
  std::printf("%-34s %7s %12s %12s %12s\n", "", "rounds", "user us", "system us", "total us");
  print_side("(a) bare libmodbus loop", a);
  print_side("(b) vornhost device", b);
  if (!a.failure.empty() || !b.failure.empty() || a.rounds == 0 || b.rounds == 0) return 1;
  const auto per_round = [](const Report& r) {
    return (r.cpu.user + r.cpu.system) / static_cast<double>(r.rounds);
  };
  std::printf("(b) / (a), total CPU: %.2f (goal: 1.1 or less)\n\n", per_round(b) / per_round(a));
  return 0;
}

int measure_wire(long baud, int rounds) {
  SimProcess sim(kSim, {"--listen", "tcp:127.0.0.1:0", "--wire-baud", std::to_string(baud)});
  const auto dir = scratch_dir("wire");
  const std::string site = write_site(dir, sim.tcp_port(), 1000ms);
  // The counters are asked for half-way between rounds, once each round has
  // ended; the first round, which opens the connection, is left out.
  const auto start = Clock::now();
  std::vector<Clock::time_point> counters_at;
  for (int k = 1; k <= rounds; ++k) counters_at.push_back(start + k * 1000ms + 800ms);
  const auto end = counters_at.back() + 100ms;
  int errors[2];
  if (pipe2(errors, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  const auto hosted = start_side(
      [&] {
        return hosted_device(site, (dir / "history.db").string(), {start, end, end}, counters_at);
      },
      errors[1]);
  ::close(errors[1]);
  std::string told;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(errors[0], chunk, sizeof chunk)) > 0)
    told.append(chunk, static_cast<size_t>(got));
  ::close(errors[0]);
  const Report report = finish_side(hosted);
  std::filesystem::remove_all(dir);
  if (!report.failure.empty()) {
    std::printf("wire: vornhost failed: %s\n", report.failure.c_str());
    return 1;
  }

  std::vector<double> measured;
  const std::regex last_round("last round: ([0-9.]+) ms");
  for (std::sregex_iterator it(told.begin(), told.end(), last_round), none; it != none; ++it) {
    measured.push_back(std::stod((*it)[1]));
  }
  if (measured.empty()) {
    std::printf("wire: vornhost told no round time\n");
    return 1;
  }
  std::sort(measured.begin(), measured.end());
  const double median = measured[measured.size() / 2];
  const double modelled = wire_floor_ms(baud, 11);
  std::printf("Round time on a modelled RTU line of %ld baud (kr40-sim --wire-baud), %zu rounds:\n",
              baud, measured.size());
  std::printf("  wire floor: %.1f ms with 11-bit characters, %.1f ms at 8N1\n", modelled,
              wire_floor_ms(baud, 10));
  std::printf("  vornhost's last round: median %.1f ms, least %.1f, most %.1f\n", median,
              measured.front(), measured.back());
  std::printf("  median / modelled: %.4f (goal: 1.05 or less); excess per exchange: %.2f ms\n",
              median / modelled, (median - modelled) / static_cast<double>(std::size(kPollReads)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kr40_host_bench: vornhost's device next to a bare libmodbus master, and its round "
      "time on a modelled serial line"};
  double warmup = 2;
  double seconds = 30;
  long baud = 9600;
  int rounds = 10;
  bool cpu_only = false;
  bool wire_only = false;
  app.add_option("--warmup", warmup, "seconds before the CPU window")->capture_default_str();
  app.add_option("--seconds", seconds, "length of the CPU window")->capture_default_str();
  app.add_option("--wire-baud", baud, "the modelled line's speed")->capture_default_str();
  app.add_option("--wire-rounds", rounds, "rounds timed on the modelled line")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_flag("--cpu-only", cpu_only, "only the CPU comparison");
  app.add_flag("--wire-only", wire_only, "only the round time on the modelled line");
  CLI11_PARSE(app, argc, argv);
  // As vornhost's main does before any thread: without TZ the C library reads
  // the zone file anew at each conversion of a record's stamp.
  setenv("TZ", ":/etc/localtime", 0);
  tzset();
  signal(SIGPIPE, SIG_IGN);
  try {
    int status = 0;
    if (!wire_only) status |= compare_cpu(warmup, seconds);
    if (!cpu_only) status |= measure_wire(baud, rounds);
    return status;
  } catch (const std::exception& e) {
    std::cerr << "kr40_host_bench: " << e.what() << std::endl;
    return 1;
  }
}
