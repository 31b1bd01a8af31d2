#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <stdexcept>

#include "core/run_core.h"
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

}  // namespace

int run_site(const std::string& config_path, const std::vector<SinkKind>& sinks) {
  std::vector<std::string> sections;
  for (const SinkKind& kind : sinks) {
    sections.emplace_back(kind.section);
    sections.insert(sections.end(), kind.also.begin(), kind.also.end());
  }
  const SiteConfig config = load_site(config_path, sections);
  // Blocked before any thread starts (the buses' and the sinks'), so that
  // every thread inherits the mask and only the loop takes them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const SignalReader reader(signals);

  const Plugin plugin(config.plugin);
  std::set<std::string> types;
  for (const DeviceSpec& device : config.devices) types.insert(device.type);
  const DeviceProfiles profiles = read_device_profiles(plugin.path(), types);
  RunCore core(config, plugin);
  // The sinks come before the first round and before any port is opened;
  // they go after the devices (when `core` goes).
  const Json::Value absent;
  for (const SinkKind& kind : sinks) {
    const Json::Value* section =
        config.sections.find(kind.section, kind.section + std::strlen(kind.section));
    if (section != nullptr && section->isNull()) section = nullptr;
    if (section == nullptr && !kind.always) continue;
    SinkContext context{section ? *section : absent, config.base_dir, core.refs(), core};
    for (const std::string& name : kind.also) {
      if (config.sections.isMember(name)) context.also[name] = config.sections[name];
    }
    context.plugin = &plugin;
    context.profiles = profiles;
    core.add_sink(kind.make(context));
  }

  std::cerr << "vornhost: running " + std::to_string(config.devices.size()) +
                   " device(s); SIGUSR1 prints the counters, SIGINT or SIGTERM stops\n"
            << std::flush;
  for (;;) {
    const RunCore::Clock::time_point next = core.service(RunCore::Clock::now());
    if (!core.wait(next, reader.fd())) continue;
    const int signal = reader.take();
    if (signal == SIGUSR1) print_counters(core);
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  std::cerr << "vornhost: stopping\n" << std::flush;
  core.stop();
  print_counters(core);
  return 0;
}
