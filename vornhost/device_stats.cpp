#include "vornhost/device_stats.h"

#include <iomanip>
#include <sstream>

std::optional<bool> DeviceStats::round_started(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<bool> change;
  if (in_round_) {
    ++abandoned_;
    if (++misses_in_a_row_ == kMissesToOffline && online_) change = online_ = false;
  }
  in_round_ = true;
  round_start_ = now;
  return change;
}

std::optional<bool> DeviceStats::round_completed(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!in_round_) return std::nullopt;
  in_round_ = false;
  ++completed_;
  misses_in_a_row_ = 0;
  last_round_ = now - round_start_;
  if (online_) return std::nullopt;
  return online_ = true;
}

bool DeviceStats::exchange_failed(LinkError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (error) {
    case LinkError::timeout:
      ++timeouts_;
      break;
    case LinkError::crc:
      ++crc_errors_;
      break;
    case LinkError::exception:
      ++exceptions_;
      break;
    default:
      ++other_failures_;
      break;
  }
  const bool first = !failing_;
  failing_ = true;
  return first;
}

void DeviceStats::exchange_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_ = false;
}

bool DeviceStats::online() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return online_;
}

std::string DeviceStats::report() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string line = online_ ? "online" : "offline";
  line += "; rounds: " + std::to_string(completed_) + " completed, " + std::to_string(abandoned_) +
          " abandoned";
  line += "; failed exchanges: " + std::to_string(timeouts_) + " time-out, " +
          std::to_string(crc_errors_) + " CRC, " + std::to_string(exceptions_) + " exception, " +
          std::to_string(other_failures_) + " other";
  line += "; last round: ";
  if (last_round_) {
    std::ostringstream ms;
    ms << std::fixed << std::setprecision(1)
       << std::chrono::duration<double, std::milli>(*last_round_).count() << " ms";
    line += ms.str();
  } else {
    line += "none";
  }
  return line;
}
