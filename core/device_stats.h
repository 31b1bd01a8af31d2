#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/events.h"
#include "host/link.h"

// What an integrator commissioning a device wants to know of it, and the
// state it is in. A round is over when it completes, when one of its
// exchanges fails (the device retries nothing, so nothing more will come), or
// when a command takes it over (abandoned). A device waits for its first
// round until one completes, is online from then on, goes offline after three
// rounds in a row that failed and comes back with the next complete one.
// Safe from any thread.
class DeviceStats {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMissesToOffline = 3;

  enum class End { completed, failed, abandoned };
  // How the last round ended: its wall time, and its own time on the line
  // (the exchanges it carried, without the time spent behind other units).
  struct Ended {
    End how;
    Clock::duration duration;
    Clock::duration on_line;
  };
  // A change of state and the words for it: "online", "online again",
  // "offline: 3 rounds in a row did not complete; last: ...".
  struct Change {
    DeviceState state;
    std::string reason;  // offline: the last failure
    std::string text;
  };
  struct Completed {
    Clock::duration duration;
    std::optional<Change> change;
  };

  DeviceStats() = default;
  explicit DeviceStats(DeviceRef device) : device_(std::move(device)) {}

  void round_started(Clock::time_point now);
  // An exchange of the round took `on_line` of its line's time.
  void exchange_on_line(Clock::duration on_line);
  Completed round_completed(Clock::time_point now, const RoundTime& time);
  // `failure` names the exchange and its error: "read input registers 1..65
  // of slave 2: time-out (no answer within 1000 ms)". Ignored outside a round.
  std::optional<Change> round_failed(Clock::time_point now, const std::string& failure);
  // A command took the device over; ignored outside a round.
  void round_abandoned(Clock::time_point now);
  void exchange_failed(LinkError error);

  bool in_round() const;
  std::optional<Ended> last_end() const;
  DeviceState state() const;
  DeviceStatus status() const;
  // One line: state, rounds, failures by kind, last complete round's duration.
  std::string report() const;

 private:
  void end(Clock::time_point now, End how);

  mutable std::mutex mutex_;
  DeviceRef device_;
  DeviceState state_ = DeviceState::waiting;
  bool in_round_ = false;
  int misses_in_a_row_ = 0;
  Clock::time_point round_start_;
  Clock::duration round_on_line_{};
  std::optional<Ended> last_end_;
  std::optional<Clock::duration> last_complete_;
  std::optional<RoundTime> last_round_;
  long completed_ = 0;
  long failed_ = 0;
  long abandoned_ = 0;
  FailureCounts failures_;
};
