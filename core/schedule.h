#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/device_stats.h"

// When each device's next round is due. A round starts only when the last is
// over: at the next interval tick, or at once when the last took longer than
// the interval (back to back). An offline device is polled less often, its
// interval doubling with each round that fails, up to ten times its interval
// or a minute, whichever is smaller (never less than the interval itself); its
// next complete round brings it back to its own interval. The lines it
// returns tell what an engineer should know, each once until it changes: a
// device whose rounds outgrow its interval, a line whose units together need
// more time than their intervals leave. Not thread-safe: its user holds one
// lock around every call.
class PollSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The device's index; its first round is due at `start`.
  std::size_t add(std::string label, std::string line, Clock::duration interval,
                  Clock::time_point start);

  // The device leaves the schedule; those after it move one index down.
  void remove(std::size_t device);

  bool running(std::size_t device) const { return devices_[device].running; }
  bool due(std::size_t device, Clock::time_point now) const;
  void started(std::size_t device, Clock::time_point now);
  // The round is over; `offline` is the device's state after it. Returns the
  // lines to tell, each naming the device or the line.
  std::vector<std::string> ended(std::size_t device, const DeviceStats::Ended& end, bool offline);

  // How often the device is polled now.
  Clock::duration polled_every(std::size_t device) const { return devices_[device].current; }
  // When the device's next round is due.
  Clock::time_point next_due(std::size_t device) const { return devices_[device].due; }
  // The longest interval an offline device backs off to.
  static Clock::duration backoff_cap(Clock::duration interval);

 private:
  struct Device {
    std::string label;
    std::size_t line;
    Clock::duration interval;
    Clock::duration current;
    Clock::time_point due;
    Clock::time_point started;
    bool running = false;
    bool overrun = false;  // told that its rounds outgrow its interval
    std::optional<Clock::duration> on_line;
  };
  struct Line {
    std::string name;
    std::vector<std::size_t> devices;
    bool overloaded = false;  // told
  };

  std::optional<std::string> overrun(Device& device, Clock::duration duration);
  std::optional<std::string> load(Line& line);

  std::vector<Device> devices_;
  std::vector<Line> lines_;
};
