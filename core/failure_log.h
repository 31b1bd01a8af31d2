#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "host/link.h"

// Keeps a device's failure messages in proportion: the first failure of each
// kind is told in full, repeats within the minute that follows are held, and
// once that minute is over they are told as one summary ("118 more time-outs
// in the last minute"), at most one a minute. A minute without failures ends
// it: the next failure is told in full again. Not thread-safe.
class FailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};

  // True when this failure is to be told now; false when it is held.
  bool failed(LinkError error, Clock::time_point now);
  // The summary of the failures held, once their minute is over.
  std::optional<std::string> summary(Clock::time_point now);
  // When summary() next has something to say (or ends the window).
  std::optional<Clock::time_point> next_summary() const { return window_end_; }

 private:
  static constexpr std::size_t kKinds = static_cast<std::size_t>(LinkError::io) + 1;

  std::optional<Clock::time_point> window_end_;
  std::array<bool, kKinds> told_{};
  std::array<long, kKinds> held_{};
};
