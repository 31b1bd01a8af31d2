#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "host/link.h"

// What an integrator commissioning a device wants to know of it: rounds
// completed and abandoned, failed exchanges by kind, the last round's
// duration, and whether it is online. It goes offline after three rounds in a
// row that did not complete and comes back with the next complete one.
class DeviceStats {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMissesToOffline = 3;

  // A round starts; one still running is abandoned. Returns the new state
  // when it changes (false: offline).
  std::optional<bool> round_started(Clock::time_point now);
  // Returns the new state when it changes (true: online).
  std::optional<bool> round_completed(Clock::time_point now);
  // Returns true when this failure follows an exchange that went well, so a
  // run of failures is told once.
  bool exchange_failed(LinkError error);
  void exchange_done();

  bool online() const;
  // One line: state, rounds, failures by kind, last round's duration.
  std::string report() const;

 private:
  mutable std::mutex mutex_;
  bool online_ = true;
  bool in_round_ = false;
  int misses_in_a_row_ = 0;
  bool failing_ = false;
  Clock::time_point round_start_;
  std::optional<Clock::duration> last_round_;
  long completed_ = 0;
  long abandoned_ = 0;
  long timeouts_ = 0;
  long crc_errors_ = 0;
  long exceptions_ = 0;
  long other_failures_ = 0;
};
