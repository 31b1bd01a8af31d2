#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/journal.h"
#include "core/run_core.h"
#include "core/site_plan.h"
#include "vornhost/commands.h"
#include "vornhost/service_manager.h"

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

// How often the loop looks whether a reload is ready.
constexpr std::chrono::milliseconds kReloadLook{50};

void say(const std::string& line, Priority priority = Priority::info) {
  log_line(priority, "vornhost: " + line);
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
    for (Going& going : going_) going.thread.join();
  }
  Retirement(const Retirement&) = delete;
  Retirement& operator=(const Retirement&) = delete;

  void retire(std::shared_ptr<EventSink> old, std::shared_ptr<EventSink> successor) {
    // Those of earlier reloads that are over are let go.
    for (auto it = going_.begin(); it != going_.end();) {
      if (!*it->over) {
        ++it;
        continue;
      }
      it->thread.join();
      it = going_.erase(it);
    }
    auto over = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([old = std::move(old), successor = std::move(successor), over]() mutable {
      old.reset();
      if (successor) successor->start();
      *over = true;
    });
    going_.push_back({std::move(thread), std::move(over)});
  }

 private:
  struct Going {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> over;
  };
  std::vector<Going> going_;
};

// What a reload makes ready away from the loop, so that no round waits for
// it: the configuration read and checked whole (names resolved, files read,
// the devices tried on a site of their own), and the changed sinks that do
// not listen opened already (a database may take a while to open).
struct Reload {
  std::optional<SitePlan> plan;  // none: refused, for `refused`
  std::string refused;
  std::map<std::size_t, std::shared_ptr<EventSink>> opened;  // by kind
  std::map<std::size_t, std::string> not_opened;             // by kind: why
};

const RunningSink* running_of(const std::vector<RunningSink>& sinks, std::size_t kind) {
  for (const RunningSink& sink : sinks) {
    if (sink.kind == kind) return &sink;
  }
  return nullptr;
}

const SitePlan::Sink* planned_of(const SitePlan& plan, std::size_t kind) {
  for (const SitePlan::Sink& sink : plan.sinks) {
    if (sink.kind == kind) return &sink;
  }
  return nullptr;
}

// A sink there on one side only, or made from something else.
bool changes(const RunningSink* old, const SitePlan::Sink* next) {
  if (old == nullptr || next == nullptr) return (old == nullptr) != (next == nullptr);
  return old->plan.made_from != next->plan.made_from;
}

// On a thread of its own; reads `current` and `sinks`, which the loop leaves
// alone meanwhile.
Reload prepare_reload(const std::string& path, const std::string& plugin_dir,
                      const std::vector<SinkKind>& kinds, const SitePlan& current,
                      const std::vector<RunningSink>& sinks, SiteView& site) {
  Reload reload;
  try {
    reload.plan = plan_site(path, kinds, &current, plugin_dir);
    try_devices(*reload.plan);
  } catch (const std::exception& e) {
    reload.plan.reset();
    reload.refused = e.what();
    return reload;
  }
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const RunningSink* old = running_of(sinks, k);
    const SitePlan::Sink* next = planned_of(*reload.plan, k);
    if (next == nullptr || !changes(old, next) || listens(next->plan)) continue;
    if (old != nullptr && listens(old->plan)) continue;
    try {
      reload.opened[k] = next->plan.open(site);
    } catch (const ConfigError& e) {
      reload.not_opened[k] = e.what();
    }
  }
  return reload;
}

// Puts the sink of `next` (none when null) in the place of `old` (none when
// null). A sink that listens gives its port up before its successor takes it
// here; the others were opened beforehand and overlap, so that no event finds
// no sink. A successor that could not be opened leaves the old one in its
// place, or, for a listener, reopens the old one's plan.
void swap_sink(RunCore& core, const char* section, std::optional<RunningSink>& old,
               const SitePlan::Sink* next, Reload& reload, Retirement& retirement) {
  const std::string name = section;
  const bool port_first = (old && listens(old->plan)) || (next && listens(next->plan));
  std::shared_ptr<EventSink> made;
  if (!port_first) {
    if (next && reload.not_opened.count(next->kind) != 0) {
      say("reload: " + reload.not_opened[next->kind] + "; " + name + " stays as it was",
          Priority::warning);
      return;
    }
    if (next) made = reload.opened[next->kind];
    say(name + (old && next ? ": made anew from its changed section" : next ? ": made" : ": gone"));
    if (old && made) old->sink->hand_over(*made);
    std::shared_ptr<EventSink> gone = core.replace_sink(old ? old->sink : nullptr, made);
    old.reset();  // the retiring thread holds the last of it
    retirement.retire(std::move(gone), made);
    if (made) old = RunningSink{next->kind, next->plan, made};
    return;
  }
  if (old) {
    core.replace_sink(old->sink, nullptr);
    old->sink.reset();
  }
  const SinkPlan* plan = next ? &next->plan : nullptr;
  if (next) {
    try {
      made = next->plan.open(core);
      say(name + (old ? ": made anew from its changed section" : ": made"));
    } catch (const ConfigError& e) {
      say("reload: " + std::string(e.what()) + "; " + name + " stays as it was", Priority::warning);
      plan = old ? &old->plan : nullptr;
    }
  } else {
    say(name + ": gone");
  }
  if (plan != nullptr && !made && old) {
    try {
      made = old->plan.open(core);
    } catch (const ConfigError& e) {
      say("reload: " + std::string(e.what()) + "; the site goes on without " + name,
          Priority::warning);
    }
  }
  if (made) {
    core.add_sink(made);
    made->start();
  }
  std::optional<RunningSink> now;
  if (made) now = RunningSink{next ? next->kind : old->kind, *plan, made};
  old = std::move(now);
}

// Takes what prepare_reload made ready: the devices that went, came or
// changed stop and start, and the sinks made from what changed are made
// anew. Refused, the site goes on as it was.
void finish_reload(Reload reload, const std::vector<SinkKind>& kinds, SitePlan& current,
                   RunCore& core, std::vector<RunningSink>& sinks, Retirement& retirement) {
  if (!reload.plan) {
    say("reload refused: " + reload.refused + "; the site goes on as it was", Priority::error);
    return;
  }
  try {
    for (const std::string& line : core.apply(reload.plan->config)) say(line);
  } catch (const ConfigError& e) {
    say("reload: " + std::string(e.what()), Priority::error);
  }
  std::vector<RunningSink> kept;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::optional<RunningSink> old;
    for (RunningSink& running : sinks) {
      if (running.kind == k) old = std::move(running);
    }
    const SitePlan::Sink* next = planned_of(*reload.plan, k);
    if (changes(old ? &*old : nullptr, next)) {
      swap_sink(core, kinds[k].section, old, next, reload, retirement);
    }
    if (old) kept.push_back(std::move(*old));
  }
  sinks = std::move(kept);
  current = std::move(*reload.plan);
  say("reloaded: " + std::to_string(current.config.devices.size()) + " device(s)");
}

}  // namespace

int check_site(const std::string& config_path, const std::string& plugin_dir,
               const std::vector<SinkKind>& sinks) {
  const SitePlan plan = plan_site(config_path, sinks, nullptr, plugin_dir);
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

int run_site(const std::string& config_path, const std::string& plugin_dir,
             const std::vector<SinkKind>& sinks) {
  SitePlan plan = plan_site(config_path, sinks, nullptr, plugin_dir);
  // Blocked before any thread starts (the buses' and the sinks'), so that
  // every thread inherits the mask and only the loop takes them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const SignalReader reader(signals);

  RunCore core(plan.config, *plan.plugin, profile_alarm_namer(plan.profiles), plan.profiles);
  // The sinks come before the first round; they go after the devices (when
  // `core` goes).
  std::vector<RunningSink> running = open_sinks(plan, core);
  for (const RunningSink& sink : running) core.add_sink(sink.sink);
  for (const RunningSink& sink : running) sink.sink->start();
  Retirement retirement;

  ServiceManager manager;
  manager.ready();
  say("running " + std::to_string(plan.config.devices.size()) +
      " device(s); SIGUSR1 prints the counters, SIGHUP reloads the configuration, SIGINT or "
      "SIGTERM stops");
  std::future<Reload> reloading;
  bool reload_again = false;  // a SIGHUP came while one was made ready
  const auto start_reload = [&] {
    say("reloading " + config_path);
    manager.reloading();
    reloading = std::async(std::launch::async, prepare_reload, config_path, plugin_dir,
                           std::cref(sinks), std::cref(plan), std::cref(running), std::ref(core));
  };
  for (;;) {
    const RunCore::Clock::time_point now = RunCore::Clock::now();
    RunCore::Clock::time_point next = std::min(core.service(now), manager.alive(now));
    if (reloading.valid()) next = std::min(next, now + kReloadLook);
    const bool signalled = core.wait(next, reader.fd());
    if (reloading.valid() &&
        reloading.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      finish_reload(reloading.get(), sinks, plan, core, running, retirement);
      manager.ready();
      if (std::exchange(reload_again, false)) start_reload();
    }
    if (!signalled) continue;
    const int signal = reader.take();
    if (signal == SIGUSR1) print_counters(core);
    if (signal == SIGHUP && reloading.valid()) reload_again = true;
    if (signal == SIGHUP && !reloading.valid()) start_reload();
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  // A reload made ready meanwhile is dropped, its sinks unstarted.
  if (reloading.valid()) reloading.get();
  manager.stopping();
  say("stopping");
  core.stop();
  print_counters(core);
  return 0;
}
