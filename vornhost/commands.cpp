#include "vornhost/commands.h"

#include <signal.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <memory>

#include <json/writer.h>

#include "vornhost/control_command.h"
#include "vornhost/controllers.h"
#include "vornhost/device_io.h"
#include "vornhost/site.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a one-device command waits for the next exchange to end beyond
// the link's own response time-out.
constexpr auto kGrace = std::chrono::seconds(1);

std::string describe_device(const DeviceSpec& spec) {
  return spec.label() + " (" + spec.type + " on " + spec.link.text() + ", slave " +
         std::to_string(spec.slave) + ")";
}

timespec to_timespec(Clock::duration wait) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wait, Clock::duration::zero()))
          .count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

struct Polled {
  HostedDevice* device;
  RunController::Hosted* hosted;
  Clock::time_point due;
};

void start_round(Polled& polled, Clock::time_point now) {
  const auto lock = polled.device->modbus().LockExchanges();
  if (polled.hosted->stats.round_started(now)) {
    std::cerr << polled.hosted->label << ": offline: " << DeviceStats::kMissesToOffline
              << " rounds in a row did not complete" << std::endl;
  }
  polled.device->device().RefreshStatus();
}

}  // namespace

int run_site(const std::string& config_path) {
  const SiteConfig config = load_site(config_path);
  // Taken by sigtimedwait below; blocked before any thread starts, so that
  // every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Plugin plugin(config.plugin);
  const auto controller = std::make_shared<RunController>();
  std::vector<std::unique_ptr<RunController::Hosted>> hosted;  // outlives the devices
  auto site = std::make_unique<Site>(plugin, controller);
  std::vector<Polled> polled;
  for (const DeviceSpec& spec : config.devices) {
    auto entry = std::make_unique<RunController::Hosted>();
    entry->label = spec.label();
    entry->history =
        std::make_unique<HistoryWriter>(spec.history, find_device_type(spec.type)->record_size);
    HostedDevice& device = site->add(spec);
    controller->add(device.device(), *entry);
    polled.push_back({&device, entry.get(), Clock::now()});
    hosted.push_back(std::move(entry));
  }
  const auto print_counters = [&] {
    for (std::size_t i = 0; i < hosted.size(); ++i) {
      std::cerr << describe_device(config.devices[i]) << ": " << hosted[i]->stats.report()
                << std::endl;
    }
  };

  std::cerr << "vornhost: running " << polled.size()
            << " device(s); SIGUSR1 prints the counters, SIGINT or SIGTERM stops" << std::endl;
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Polled& p = polled[i];
      if (now >= p.due) {
        start_round(p, now);
        p.due += config.devices[i].interval;
        if (p.due <= now) p.due = now + config.devices[i].interval;  // never a burst to catch up
      }
      next = std::min(next, p.due);
    }
    const timespec wait = to_timespec(next - Clock::now());
    const int signal = sigtimedwait(&signals, nullptr, &wait);
    if (signal == SIGUSR1) print_counters();
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  std::cerr << "vornhost: stopping" << std::endl;
  site.reset();
  print_counters();
  return 0;
}

int snapshot_device(const std::string& plugin_path, const DeviceSpec& spec, bool pretty) {
  Plugin plugin(plugin_path);
  const auto controller = std::make_shared<WatchController>();
  Site site(plugin, controller, PortNotices::left_to_caller);
  HostedDevice& device = site.add(spec);
  {
    const auto lock = device.modbus().LockExchanges();
    device.device().RefreshStatus();
  }
  // A round goes on as long as each of its exchanges ends in time.
  for (;;) {
    const auto outcome = controller->next(Clock::now() + spec.timeout + kGrace);
    if (!outcome) {
      std::cerr << "vornhost: the round did not complete: no answer in time" << std::endl;
      return 1;
    }
    if (outcome->kind == WatchController::Outcome::Kind::failed) {
      std::cerr << "vornhost: the round did not complete: " << describe(outcome->request)
                << " failed: " << to_string(outcome->reply.error) << " (" << outcome->reply.detail
                << ")" << std::endl;
      return 1;
    }
    if (outcome->kind == WatchController::Outcome::Kind::round_completed) break;
  }
  const std::string text = snapshot_text(device.device());
  if (!pretty) {
    std::cout << text << (text.empty() || text.back() != '\n' ? "\n" : "") << std::flush;
    return 0;
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  writer["emitUTF8"] = true;
  std::cout << Json::writeString(writer, snapshot_value(text)) << std::endl;
  return 0;
}

int control_device(const std::string& plugin_path, const DeviceSpec& spec,
                   const std::vector<std::string>& words) {
  const ControlRequest request = parse_control(words);
  Plugin plugin(plugin_path);
  const auto controller = std::make_shared<WatchController>();
  Site site(plugin, controller, PortNotices::left_to_caller);
  HostedDevice& device = site.add(spec);
  bool sent = false;
  {
    const auto lock = device.modbus().LockExchanges();
    int reply = 0;
    int length = 0;
    device.device().DeviceIoControl(request.code, request.payload.data(),
                                    static_cast<int>(request.payload.size()), &reply, sizeof reply,
                                    length);
    sent = device.modbus().IsProcessing();
  }
  // Tells the device's result, and `why` when the unit's answer did not settle it.
  const auto finish = [&](const std::string& why) {
    const int result = control_result(device.device());
    std::string told = why;
    if (result == 1) told = "confirmed by the unit";
    if (result == 3) told = "the unit's answer does not confirm the command";
    std::cout << "result " << result << ": " << told << std::endl;
    return result == 1 ? 0 : 1;
  };
  if (!sent) return finish("the device sent nothing to the unit for this command");
  for (;;) {
    const auto outcome = controller->next(Clock::now() + spec.timeout + kGrace);
    if (!outcome) return finish("the exchange did not end in time");
    if (outcome->kind == WatchController::Outcome::Kind::failed) {
      const ModbusReply& failed = outcome->reply;
      if (failed.error == LinkError::exception) {
        return finish("the unit refused the write: " + failed.detail);
      }
      return finish("the write failed: " + std::string(to_string(failed.error)) + " (" +
                    failed.detail + ")");
    }
    if (outcome->kind == WatchController::Outcome::Kind::answered && outcome->request.is_write()) {
      return finish("no result");
    }
  }
}
