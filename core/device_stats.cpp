/*
 * Follows one device's rounds and derives its state, counters and report line from them. A round
 * opens with round_started, gathers line time through exchange_on_line and is closed by
 * completion, failure or abandonment, each passing through end(). Changes of state are returned to
 * the caller, not announced from here. Every public method takes the one mutex, so none may call
 * another while holding it.
 */
#include "core/device_stats.h"

#include <iomanip>
#include <sstream>

namespace {

struct FailureColumn {
  LinkError error;
  long FailureCounts::*count;
  const char* label;  // in the counters line
};
// Pairs each error with its counter and its label, for both counting and reporting. An error
// without a row is not counted. The order is that of the report, and report() relies on the
// time-out row being first.
constexpr FailureColumn kFailureColumns[] = {
    {LinkError::timeout, &FailureCounts::timeout, "time-out"},
    {LinkError::crc, &FailureCounts::crc, "CRC"},
    {LinkError::exception, &FailureCounts::exception, "exception"},
    {LinkError::wrong_slave, &FailureCounts::wrong_slave, "wrong slave"},
    {LinkError::bad_answer, &FailureCounts::bad_answer, "bad answer"},
    {LinkError::io, &FailureCounts::io, "I/O"},
};

const char* state_words(DeviceState state) {
  switch (state) {
    case DeviceState::waiting:
      return "waiting for its first round";
    case DeviceState::online:
      return "online";
    case DeviceState::offline:
      return "offline";
  }
  return "unknown";
}

}  // namespace

void DeviceStats::round_started(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_round_ = true;
  round_start_ = now;
  round_on_line_ = Clock::duration::zero();
}

void DeviceStats::exchange_on_line(Clock::duration on_line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_round_) round_on_line_ += on_line;
}

// Takes no lock: the caller must already hold mutex_, which is not recursive. It does not check
// for an open round either, so callers settle that first.
void DeviceStats::end(Clock::time_point now, End how) {
  in_round_ = false;
  last_end_ = Ended{how, now - round_start_, round_on_line_};
}

DeviceStats::Completed DeviceStats::round_completed(Clock::time_point now, const RoundTime& time) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A record stored outside a round (none of ours) still counts, with no time.
  if (!in_round_) round_start_ = now;
  end(now, End::completed);
  ++completed_;
  misses_in_a_row_ = 0;
  // Kept apart from last_end_, which the next failed or abandoned round overwrites, so that the
  // report can still show the last complete round.
  last_complete_ = last_end_->duration;
  last_round_ = time;
  Completed completed{last_end_->duration, std::nullopt};
  if (state_ != DeviceState::online) {
    // completed_ already includes this round, so above 1 means an earlier one completed. A device
    // that went offline before ever completing a round therefore comes up as "online", not "online
    // again".
    const bool again = completed_ > 1;
    state_ = DeviceState::online;
    completed.change = Change{state_, "", again ? "online again" : "online"};
  }
  return completed;
}

std::optional<DeviceStats::Change> DeviceStats::round_failed(Clock::time_point now,
                                                             const std::string& failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!in_round_) return std::nullopt;
  end(now, End::failed);
  ++failed_;
  // The increment stands first so that every failed round counts, even when the device is already
  // offline. Misses one and two return nothing, the third reports the change, and a fourth is
  // silent again. An abandoned round neither adds to the row nor breaks it.
  if (++misses_in_a_row_ < kMissesToOffline || state_ == DeviceState::offline) return std::nullopt;
  state_ = DeviceState::offline;
  return Change{state_, failure,
                "offline: " + std::to_string(misses_in_a_row_) +
                    " rounds in a row did not complete; last: " + failure};
}

void DeviceStats::round_abandoned(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!in_round_) return;
  end(now, End::abandoned);
  ++abandoned_;
}

void DeviceStats::exchange_failed(LinkError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const FailureColumn& column : kFailureColumns) {
    if (column.error == error) ++(failures_.*column.count);
  }
}

bool DeviceStats::in_round() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_round_;
}

std::optional<DeviceStats::Ended> DeviceStats::last_end() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_end_;
}

DeviceState DeviceStats::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

DeviceStatus DeviceStats::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  DeviceStatus status;
  status.device = device_;
  status.state = state_;
  status.rounds_completed = completed_;
  status.rounds_failed = failed_;
  status.rounds_abandoned = abandoned_;
  status.failures = failures_;
  status.last_round_duration = last_complete_;
  status.last_round = last_round_;
  return status;
}

std::string DeviceStats::report() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reads state_ directly, because state() would lock the mutex already held here.
  std::string line = state_words(state_);
  line += "; rounds: " + std::to_string(completed_) + " completed, " + std::to_string(failed_) +
          " failed, " + std::to_string(abandoned_) + " abandoned; failed exchanges: ";
  for (const FailureColumn& column : kFailureColumns) {
    // The time-out row opens the list, so it alone gets no comma before it.
    if (column.error != LinkError::timeout) line += ", ";
    line += std::to_string(failures_.*column.count) + " " + column.label;
  }
  line += "; last round: ";
  if (last_complete_) {
    std::ostringstream ms;
    ms << std::fixed << std::setprecision(1)
       << std::chrono::duration<double, std::milli>(*last_complete_).count() << " ms";
    line += ms.str();
  } else {
    line += "none";
  }
  return line;
}
