#include "vornhost/commands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>

#include <json/writer.h>

#include "core/control_command.h"
#include "core/controllers.h"
#include "core/device_io.h"
#include "core/journal.h"
#include "core/round_values.h"
#include "core/site.h"
#include "vornhost/output.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a one-device command waits for the next exchange to end beyond
// the link's own response time-out.
constexpr auto kGrace = std::chrono::seconds(1);

}  // namespace

int snapshot_device(const std::string& plugin_path, const DeviceSpec& spec, SnapshotForm form) {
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
      log_line(Priority::error, "vornhost: the round did not complete: no answer in time");
      return 1;
    }
    if (outcome->kind == WatchController::Outcome::Kind::failed) {
      log_line(Priority::error,
               "vornhost: the round did not complete: " + describe(outcome->request) + " failed: " +
                   to_string(outcome->reply.error) + " (" + outcome->reply.detail + ")");
      return 1;
    }
    if (outcome->kind == WatchController::Outcome::Kind::round_completed) break;
  }
  std::string text = snapshot_text(device.device());
  if (form != SnapshotForm::raw) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = form == SnapshotForm::pretty ? "  " : "";
    writer["emitUTF8"] = true;
    writer["precision"] = 15;  // 5.2, not 5.1999998092651367
    text = Json::writeString(writer, at_register_precision(snapshot_value(text))) + "\n";
  }
  if (!write_result(text)) {
    log_line(Priority::error,
             "vornhost: cannot write the snapshot: " + std::string(std::strerror(errno)));
    return 1;
  }
  return 0;
}

int control_device(const std::string& plugin_path, const DeviceSpec& spec,
                   const std::vector<std::string>& words, bool force) {
  const ControlRequest request = parse_control(words, force);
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
  const auto tell = [](int result, const std::string& told) {
    if (!write_result("result " + std::to_string(result) + ": " + told + "\n")) {
      log_line(Priority::error,
               "vornhost: cannot write the result: " + std::string(std::strerror(errno)));
      return 1;
    }
    return result == 1 ? 0 : 1;
  };
  // A command the device did not send: its result says whether it refused
  // the command (3) or took no action on it (still pending).
  if (!sent) {
    const int result = control_result(device.device());
    return tell(result, result == 3 ? "nothing was sent: the device refused the command"
                                    : "nothing was sent: the device takes no action on this "
                                      "command");
  }
  // Tells the device's result, and `why` when the unit's answer did not settle it.
  const auto finish = [&](const std::string& why) {
    const int result = control_result(device.device());
    std::string told = why;
    if (result == 1) told = "confirmed by the unit";
    if (result == 3) told = "the unit's answer does not confirm the command";
    return tell(result, told);
  };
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
