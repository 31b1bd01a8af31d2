#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/run_core.h"
#include "core/site_plan.h"
#include "vornhost/commands.h"

namespace {

// The stop and counters signals, read from a descriptor the loop waits on.
class SignalReader {
 public:
  explicit SignalReader(const sigset_t& signals)
      : fd_(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK)) {
    if (fd_ < 0)
      throw std::runtime_error(std::string("cannot make a signalfd: ") + strerror(errno));
  }
  ~SignalReader() { ::close(fd_); }
  SignalReader(const SignalReader&) = delete;
  SignalReader& operator=(const SignalReader&) = delete;

  int fd() const { return fd_; }
  // The signal that came, or 0.
  int take() const {
    signalfd_siginfo info{};
    return ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)
               ? static_cast<int>(info.ssi_signo)
               : 0;
  }

 private:
  int fd_;
};

void print_counters(const RunCore& core) {
  for (const std::string& line : core.counters()) std::cerr << line + '\n' << std::flush;
}

void say(const std::string& line) {
  std::cerr << "vornhost: " + line + '\n' << std::flush;
}

// A sink of the running site, with the plan it was made from.
struct RunningSink {
  std::size_t kind;
  SinkPlan plan;
  std::shared_ptr<EventSink> sink;
};

bool listens(const SinkPlan& plan) {
  return !plan.listens.empty();
}

// The plan's sinks, in the order of their kinds. Those that listen open first,
// so that a port another program holds fails before any file is made; one
// that fails takes those made before it away again. Throws ConfigError.
std::vector<RunningSink> open_sinks(const SitePlan& plan, SiteView& site) {
  std::vector<RunningSink> running;
  for (const bool listeners : {true, false}) {
    for (const SitePlan::Sink& planned : plan.sinks) {
      if (listens(planned.plan) != listeners) continue;
      std::shared_ptr<EventSink> sink = planned.plan.open(site);
      if (sink) running.push_back({planned.kind, planned.plan, std::move(sink)});
    }
  }
  std::stable_sort(running.begin(), running.end(),
                   [](const RunningSink& a, const RunningSink& b) { return a.kind < b.kind; });
  return running;
}

// Sinks a reload replaced, each going on a thread of its own, so that its
// goodbye (the broker's, the last commits) holds up no round; its successor
// starts once it has gone (a broker takes one client of a name at a time).
class Retirement {
 public:
  Retirement() = default;
  ~Retirement() {
    for (std::thread& going : going_) going.join();
  }
  Retirement(const Retirement&) = delete;
  Retirement& operator=(const Retirement&) = delete;

  void retire(std::shared_ptr<EventSink> old, std::shared_ptr<EventSink> successor) {
    going_.emplace_back([old = std::move(old), successor = std::move(successor)]() mutable {
      old.reset();
      if (successor) successor->start();
    });
  }

 private:
  std::vector<std::thread> going_;
};

// Puts the sink of `next` (none when null) in the place of `old` (none when
// null). A sink that listens gives its port up before its successor takes
// it; the others overlap, so that no event finds no sink. A successor that
// cannot be opened leaves the old one in its place, or, for a listener,
// reopens the old one's plan.
void swap_sink(RunCore& core, const char* section, std::optional<RunningSink>& old,
               const SitePlan::Sink* next, Retirement& retirement) {
  const std::string name = section;
  std::shared_ptr<EventSink> made;
  const bool port_first = (old && listens(old->plan)) || (next && listens(next->plan));
  if (port_first && old) {
    core.replace_sink(old->sink, nullptr);
    old->sink.reset();
  }
  if (next) {
    try {
      made = next->plan.open(core);
    } catch (const ConfigError& e) {
      say("reload: " + std::string(e.what()) + "; " + name + " stays as it was");
      if (!port_first || !old) return;
      try {
        made = old->plan.open(core);
      } catch (const ConfigError& again) {
        say("reload: " + std::string(again.what()) + "; the site goes on without " + name);
      }
      if (made) core.add_sink(made);
      if (made) made->start();
      old->sink = made;
      if (!made) old.reset();
      return;
    }
  }
  say(name + (old && next ? ": made anew from its changed section" : next ? ": made" : ": gone"));
  if (port_first) {
    if (made) core.add_sink(made);
    if (made) made->start();
  } else {
    if (old && made) old->sink->hand_over(*made);
    retirement.retire(core.replace_sink(old ? old->sink : nullptr, made), made);
  }
  old.reset();
  if (next && made) old = RunningSink{next->kind, next->plan, made};
}

// SIGHUP: the configuration is read anew and checked whole; refused, the
// site goes on as it was. Taken, the devices that went, came or changed stop
// and start, and the sinks made from what changed are made anew.
void reload(const std::string& path, const std::vector<SinkKind>& kinds, SitePlan& current,
            RunCore& core, std::vector<RunningSink>& sinks, Retirement& retirement) {
  say("reloading " + path);
  SitePlan next;
  try {
    next = plan_site(path, kinds, &current);
    try_devices(next);
  } catch (const std::exception& e) {
    say("reload refused: " + std::string(e.what()) + "; the site goes on as it was");
    return;
  }
  try {
    for (const std::string& line : core.apply(next.config)) say(line);
  } catch (const ConfigError& e) {
    say("reload: " + std::string(e.what()));
  }
  std::vector<RunningSink> kept;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::optional<RunningSink> old;
    for (RunningSink& running : sinks) {
      if (running.kind == k) old = std::move(running);
    }
    const SitePlan::Sink* planned = nullptr;
    for (const SitePlan::Sink& sink : next.sinks) {
      if (sink.kind == k) planned = &sink;
    }
    const bool same = old && planned && old->plan.made_from == planned->plan.made_from;
    if (!same && (old || planned)) swap_sink(core, kinds[k].section, old, planned, retirement);
    if (old) kept.push_back(std::move(*old));
  }
  sinks = std::move(kept);
  current = std::move(next);
  say("reloaded: " + std::to_string(current.config.devices.size()) + " device(s)");
}

}  // namespace

int check_site(const std::string& config_path, const std::vector<SinkKind>& sinks) {
  const SitePlan plan = plan_site(config_path, sinks);
  // The devices as the run makes them; none of their lines is opened.
  const RunCore core(plan.config, *plan.plugin);
  std::string made;
  for (const SitePlan::Sink& sink : plan.sinks) {
    made += std::string(made.empty() ? "" : ", ") + sinks[sink.kind].section;
  }
  say(config_path + " is good: " + std::to_string(plan.config.devices.size()) + " device(s)" +
      (made.empty() ? "" : "; sinks from " + made));
  return 0;
}

int run_site(const std::string& config_path, const std::vector<SinkKind>& sinks) {
  SitePlan plan = plan_site(config_path, sinks);
  // Blocked before any thread starts (the buses' and the sinks'), so that
  // every thread inherits the mask and only the loop takes them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const SignalReader reader(signals);

  RunCore core(plan.config, *plan.plugin);
  // The sinks come before the first round; they go after the devices (when
  // `core` goes).
  std::vector<RunningSink> running = open_sinks(plan, core);
  for (const RunningSink& sink : running) core.add_sink(sink.sink);
  for (const RunningSink& sink : running) sink.sink->start();
  Retirement retirement;

  say("running " + std::to_string(plan.config.devices.size()) +
      " device(s); SIGUSR1 prints the counters, SIGHUP reloads the configuration, SIGINT or "
      "SIGTERM stops");
  for (;;) {
    const RunCore::Clock::time_point next = core.service(RunCore::Clock::now());
    if (!core.wait(next, reader.fd())) continue;
    const int signal = reader.take();
    if (signal == SIGUSR1) print_counters(core);
    if (signal == SIGHUP) reload(config_path, sinks, plan, core, running, retirement);
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  say("stopping");
  core.stop();
  print_counters(core);
  return 0;
}
