#include "core/schedule.h"

#include <algorithm>
#include <cstdio>

namespace {

using Clock = PollSchedule::Clock;

// What a change of state must clear before it is told back: rounds that fit
// again only below nine tenths of their interval, so that rounds close to it
// do not make a line of text each.
constexpr int kFitTenths = 9;

long long whole_ms(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

}  // namespace

std::size_t PollSchedule::add(std::string label, std::string line, Clock::duration interval,
                              Clock::time_point start) {
  auto named = std::find_if(lines_.begin(), lines_.end(),
                            [&](const Line& existing) { return existing.name == line; });
  if (named == lines_.end()) named = lines_.insert(lines_.end(), Line{std::move(line), {}, false});
  Device device;
  device.label = std::move(label);
  device.line = static_cast<std::size_t>(named - lines_.begin());
  device.interval = interval;
  device.current = interval;
  device.due = start;
  devices_.push_back(std::move(device));
  named->devices.push_back(devices_.size() - 1);
  return devices_.size() - 1;
}

void PollSchedule::remove(std::size_t device) {
  for (Line& line : lines_) {
    auto& on = line.devices;
    on.erase(std::remove(on.begin(), on.end(), device), on.end());
    for (std::size_t& index : on) {
      if (index > device) --index;
    }
  }
  devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(device));
}

Clock::duration PollSchedule::backoff_cap(Clock::duration interval) {
  const Clock::duration cap = std::min<Clock::duration>(interval * 10, std::chrono::minutes(1));
  return std::max(cap, interval);
}

bool PollSchedule::due(std::size_t device, Clock::time_point now) const {
  const Device& d = devices_[device];
  return !d.running && now >= d.due;
}

void PollSchedule::started(std::size_t device, Clock::time_point now) {
  Device& d = devices_[device];
  d.running = true;
  d.started = now;
  d.due += d.current;
  if (d.due <= now) d.due = now + d.current;  // late: no burst to catch up
}

std::vector<std::string> PollSchedule::ended(std::size_t device, const DeviceStats::Ended& end,
                                             bool offline) {
  Device& d = devices_[device];
  d.running = false;
  std::vector<std::string> lines;
  if (end.how == DeviceStats::End::abandoned) return lines;  // a command's doing, not the unit's
  const Clock::duration before = d.current;
  if (end.how == DeviceStats::End::completed) {
    d.current = d.interval;
    if (auto line = overrun(d, end.duration)) lines.push_back(std::move(*line));
  } else if (offline) {
    d.current = std::min(d.current * 2, backoff_cap(d.interval));
  }
  if (d.current != before) d.due = d.started + d.current;
  d.on_line = end.on_line;
  if (auto line = load(lines_[d.line])) lines.push_back(std::move(*line));
  return lines;
}

std::optional<std::string> PollSchedule::overrun(Device& d, Clock::duration duration) {
  const char* now = nullptr;
  if (!d.overrun && duration > d.interval) {
    d.overrun = true;
    now = "longer than ";
  } else if (d.overrun && duration * 10 <= d.interval * kFitTenths) {
    d.overrun = false;
    now = "within ";
  } else {
    return std::nullopt;  // every round's case: no text made
  }
  return d.label + ": a round takes " + std::to_string(whole_ms(duration)) + " ms, " + now +
         "its interval of " + std::to_string(whole_ms(d.interval)) + " ms" +
         (d.overrun ? ": polling back to back" : " again");
}

// The line's load: each unit's own time on the line over how often it is
// polled, summed, told per the shortest of those intervals.
std::optional<std::string> PollSchedule::load(Line& line) {
  if (line.devices.size() < 2) return std::nullopt;  // a device's own line tells it
  double share = 0;
  Clock::duration shortest = Clock::duration::max();
  for (std::size_t index : line.devices) {
    const Device& d = devices_[index];
    if (!d.on_line) return std::nullopt;  // not every unit measured yet
    share += std::chrono::duration<double>(*d.on_line) / std::chrono::duration<double>(d.current);
    shortest = std::min(shortest, d.current);
  }
  const char* now = nullptr;
  if (!line.overloaded && share > 1) {
    line.overloaded = true;
    now = " need ";
  } else if (line.overloaded && share * 10 <= kFitTenths) {
    line.overloaded = false;
    now = " fit again: they need ";
  } else {
    return std::nullopt;
  }
  const double every = std::chrono::duration<double>(shortest).count();
  return "line " + line.name + ": " + std::to_string(line.devices.size()) + " units" + now +
         seconds_text(share * every) + " of every " + seconds_text(every);
}
