#pragma once

#include <chrono>

// Tells the service manager that started the program how its run goes: ready
// once every sink has started, reloading from a SIGHUP until the new
// configuration is applied or refused (then ready again), stopping at the
// end, and alive while the main loop turns, within the watchdog's interval. Says nothing when no
// service manager listens (no NOTIFY_SOCKET).
class ServiceManager {
 public:
  using Clock = std::chrono::steady_clock;

  ServiceManager();

  void ready() const;
  void reloading() const;
  void stopping() const;
  // Feeds the watchdog when it is due; the time by which the loop must turn
  // again (Clock::time_point::max() without a watchdog).
  Clock::time_point alive(Clock::time_point now);

 private:
  Clock::duration watchdog_period_{};  // zero: no watchdog
  Clock::time_point next_ping_{};
};
