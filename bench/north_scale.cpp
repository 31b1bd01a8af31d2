// The scale run of a site: many devices at one round a second each over TCP
// links to simulators, with every sink on (the history database, MQTT with
// its values and alarm topics to a local broker and a subscriber that counts
// what arrives, the metrics, the page), and beside it a bare libmodbus master
// with one thread per link reading the same devices against the same
// simulators. Not a ctest: it takes minutes and the machine to itself.
//
//   north_scale [--links N] [--units-per-link N] [--seconds S] [--without-mqtt]
//
// Figures: vornhost's CPU as a share of one core over the measured window,
// the bare master's over the same window, their ratio, vornhost's
// resident memory (now and at its peak), and the CPU per device-round;
// checks: every round completed, every values message published arrived.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/value.h>
#include <json/writer.h>
#include <mosquitto.h>

#include "bench/bare_master.h"
#include "tests/support/broker_process.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the values messages of each device, and their distinct round times.
class Counter {
 public:
  explicit Counter(int port) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new("scale-counter", true, this);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "kr40/+/values", 1);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Counter*>(self)->take(m);
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("the counter cannot reach the broker");
    }
  }
  ~Counter() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }

  long total() const { return total_.load(); }
  long duplicates() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return duplicates_;
  }
  std::size_t devices() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }

 private:
  void take(const mosquitto_message* m) {
    const std::string payload(static_cast<const char*>(m->payload),
                              static_cast<std::size_t>(m->payloadlen));
    const auto at = payload.find("\"time\":\"");
    const std::string time = at == std::string::npos ? "" : payload.substr(at + 8, 19);
    ++total_;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!times_[m->topic].insert(time).second) ++duplicates_;
  }

  mosquitto* mosq_ = nullptr;
  std::atomic<long> total_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>> times_;
  long duplicates_ = 0;
};

struct ProcessFigures {
  double cpu_seconds;  // user + system
  long rss_kb;
  long peak_rss_kb;
};

ProcessFigures figures_of(pid_t pid) {
  ProcessFigures figures{};
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  figures.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) figures.rss_kb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) figures.peak_rss_kb = std::stol(line.substr(6));
  }
  return figures;
}

// The sum over all devices of a metric, and the value of a host metric.
double scrape_sum(httplib::Client& client, const std::string& name) {
  const auto reply = client.Get("/metrics");
  if (!reply || reply->status != 200) throw std::runtime_error("the metrics did not answer");
  double sum = 0;
  std::istringstream lines(reply->body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + "{", 0) == 0 || line.rfind(name + " ", 0) == 0) {
      sum += std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return sum;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

// The bare master in a child process of its own: one thread per link, one
// libmodbus context each, every unit of the link read once a second, spread
// over the second as the host spreads them, for `seconds`. It runs beside
// vornhost, against the same simulators, so that both are measured over the
// same window of the same machine.
struct BareMaster {
  pid_t pid = -1;
  int verdict_fd = -1;  // 'y' when every read gave what it asked for
};

BareMaster start_bare_master(const std::vector<int>& ports, int units, int seconds) {
  int done[2];
  if (::pipe(done) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(done[0]);
    std::atomic<bool> failed{false};
    const auto stop = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (const int port : ports) {
      threads.emplace_back([&, port] {
        modbus_t* context = modbus_new_tcp("127.0.0.1", port);
        if (context == nullptr || modbus_connect(context) != 0) {
          failed = true;
          return;
        }
        modbus_set_response_timeout(context, 1, 0);
        const auto step = std::chrono::microseconds(1000000 / units);
        for (auto due = Clock::now(); due < stop && !failed;) {
          for (int u = 1; u <= units; ++u, due += step) {
            std::this_thread::sleep_until(due);
            if (modbus_set_slave(context, u) != 0 || !read_poll_round(context)) failed = true;
          }
        }
        modbus_close(context);
        modbus_free(context);
      });
    }
    for (std::thread& thread : threads) thread.join();
    const char verdict = failed ? 'f' : 'y';
    const ssize_t wrote = ::write(done[1], &verdict, 1);
    std::_Exit(wrote == 1 ? 0 : 3);
  }
  ::close(done[1]);
  return {child, done[0]};
}

// Whether every read of the bare master succeeded; waits for its end.
bool bare_master_succeeded(const BareMaster& bare) {
  if (bare.pid < 0) return false;
  char verdict = 'f';
  if (::read(bare.verdict_fd, &verdict, 1) != 1) verdict = 'f';
  ::close(bare.verdict_fd);
  int status = 0;
  ::waitpid(bare.pid, &status, 0);
  return verdict == 'y';
}

}  // namespace

int main(int argc, char** argv) {
  int links = 100;
  int units = 10;
  int seconds = 60;
  bool mqtt = true;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--without-mqtt") {
      mqtt = false;
      continue;
    }
    if (i + 1 >= argc) break;
    const int value = std::stoi(argv[++i]);
    if (option == "--links") links = value;
    if (option == "--units-per-link") units = value;
    if (option == "--seconds") seconds = value;
  }
  const int devices = links * units;
  const auto dir =
      std::filesystem::temp_directory_path() / ("north_scale." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::cout << "scale run: " << devices << " devices on " << links << " TCP links (" << units
            << " units each), one round a second, " << seconds << " s measured; files in " << dir
            << std::endl;

  // The broker keeps a slow subscriber's messages rather than dropping them.
  BrokerProcess broker(dir / "broker", {"max_queued_messages 0", "max_inflight_messages 0"});
  Counter counter(broker.port());

  std::vector<std::unique_ptr<SimProcess>> sims;
  std::vector<std::string> unit_args;
  for (int u = 1; u <= units; ++u) {
    unit_args.push_back("--slave");
    unit_args.push_back(std::to_string(u));
  }
  for (int l = 0; l < links; ++l) {
    std::vector<std::string> args{"--listen", "tcp:127.0.0.1:0"};
    args.insert(args.end(), unit_args.begin(), unit_args.end());
    sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{KR40_SIM_PATH}, args));
    sims.back()->where();
  }

  Json::Value site;
  site["plugin"] = KR40_PLUGIN_PATH;
  site["history_db"] = (dir / "history.db").string();
  unsigned data_id = 1;
  for (int l = 0; l < links; ++l) {
    for (int u = 1; u <= units; ++u) {
      Json::Value entry;
      entry["type"] = "kr40";
      entry["data_id"] = data_id++;
      entry["link"] = sims[static_cast<std::size_t>(l)]->where();
      entry["slave"] = u;
      entry["interval_ms"] = 1000;
      entry["timeout_ms"] = 1000;
      site["devices"].append(entry);
    }
  }
  if (mqtt) {
    site["mqtt"]["broker"] = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    site["mqtt"]["client_id"] = "scale-site";
  }
  site["metrics"]["listen"] = "127.0.0.1:0";
  site["http"]["listen"] = "127.0.0.1:0";
  std::ofstream(dir / "site.json") << Json::writeString(Json::StreamWriterBuilder(), site);

  const int out =
      ::open((dir / "vornhost.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err =
      ::open((dir / "vornhost.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t host = start_child({VORNHOST_PATH}, {"run", "--config", (dir / "site.json").string()},
                                 nothing, out, err);
  for (int fd : {out, err, nothing}) ::close(fd);

  // Every device online, and the metrics' port told.
  const auto started = Clock::now();
  int metrics_port = 0;
  for (;;) {
    const std::string said = read_all(dir / "vornhost.err");
    std::smatch port;
    if (metrics_port == 0 &&
        std::regex_search(said, port,
                          std::regex(R"(metrics: serving http://127\.0\.0\.1:(\d+)/)"))) {
      metrics_port = std::stoi(port[1]);
    }
    if (metrics_port != 0 && count_of(said, ": online\n") >= static_cast<std::size_t>(devices))
      break;
    if (Clock::now() - started > std::chrono::seconds(120)) {
      std::cerr << "north_scale: not every device came online:\n" << said.substr(0, 4000);
      ::kill(host, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::cout << "all " << devices << " devices online after "
            << std::chrono::duration<double>(Clock::now() - started).count() << " s" << std::endl;
  std::vector<int> ports;
  for (const auto& sim : sims) ports.push_back(sim->tcp_port());
  const BareMaster bare_master = start_bare_master(ports, units, seconds + 10);
  std::this_thread::sleep_for(std::chrono::seconds(5));

  httplib::Client metrics("127.0.0.1", metrics_port);
  const double rounds0 = scrape_sum(metrics, "vornhost_rounds_completed_total");
  const ProcessFigures at0 = figures_of(host);
  const ProcessFigures broker0 = figures_of(broker.pid());
  const ProcessFigures bare0 = figures_of(bare_master.pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ProcessFigures at1 = figures_of(host);
  const ProcessFigures broker1 = figures_of(broker.pid());
  const ProcessFigures bare1 = figures_of(bare_master.pid);
  const auto t1 = Clock::now();
  const double rounds1 = scrape_sum(metrics, "vornhost_rounds_completed_total");

  const double wall = std::chrono::duration<double>(t1 - t0).count();
  const double cpu = at1.cpu_seconds - at0.cpu_seconds;
  const double rounds = rounds1 - rounds0;

  ::kill(host, SIGTERM);
  reap_child(host, Clock::now() + std::chrono::seconds(30), "vornhost");
  const std::string said = read_all(dir / "vornhost.err");
  // The final counters, one line per device.
  long completed = 0, failed = 0, abandoned = 0;
  const std::regex line(R"(rounds: (\d+) completed, (\d+) failed, (\d+) abandoned)");
  const std::string finals = said.substr(said.rfind("vornhost: stopping"));
  for (auto it = std::sregex_iterator(finals.begin(), finals.end(), line);
       it != std::sregex_iterator(); ++it) {
    completed += std::stol((*it)[1]);
    failed += std::stol((*it)[2]);
    abandoned += std::stol((*it)[3]);
  }
  // What the host published, as it told when leaving the broker; the counter
  // may still be taking the last of it.
  long values_published = -1;
  std::smatch leaving;
  if (std::regex_search(said, leaving, std::regex(R"(messages published \((\d+) of values\))"))) {
    values_published = std::stol(leaving[1]);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (counter.total() < values_published && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::printf("window: %.1f s, %.0f device-rounds (%.1f per second, %.3f per device per second)\n",
              wall, rounds, rounds / wall, rounds / wall / devices);
  std::printf("vornhost CPU: %.3f of one core (%.2f s in %.1f s)\n", cpu / wall, cpu, wall);
  std::printf("vornhost CPU per device-round: %.1f us\n", cpu / rounds * 1e6);
  std::printf("vornhost resident memory: %.1f MB at the end of the window, %.1f MB at its peak\n",
              at1.rss_kb / 1024.0, at1.peak_rss_kb / 1024.0);
  std::printf("broker CPU: %.3f of one core; its resident memory %.1f MB\n",
              (broker1.cpu_seconds - broker0.cpu_seconds) / wall, broker1.rss_kb / 1024.0);
  std::printf("rounds over the whole run: %ld completed, %ld failed, %ld abandoned\n", completed,
              failed, abandoned);
  std::printf("values messages: %ld published, %ld received from %zu devices, %ld repeated\n",
              values_published, counter.total(), counter.devices(), counter.duplicates());
  std::printf(
      "rounds without a values message (a round in the same second as the one before): %ld\n",
      completed - values_published);
  const double bare = (bare1.cpu_seconds - bare0.cpu_seconds) / wall;
  if (!bare_master_succeeded(bare_master)) std::printf("the bare master's reads failed\n");
  std::printf(
      "scale: vornhost %.3f of a core, bare libmodbus %.3f of a core, ratio %.2f, peak resident "
      "%.1f MB\n",
      cpu / wall, bare, cpu / wall / bare, at1.peak_rss_kb / 1024.0);
  const bool every_round = failed == 0 && abandoned == 0;
  const bool every_message =
      values_published > 0 && counter.total() == values_published && counter.duplicates() == 0;
  std::printf("every round completed: %s; every values message received: %s\n",
              every_round ? "yes" : "no", every_message ? "yes" : "no");
  std::error_code ignored;
  if (every_round && every_message) std::filesystem::remove_all(dir, ignored);
  return every_round && every_message ? 0 : 1;
}
