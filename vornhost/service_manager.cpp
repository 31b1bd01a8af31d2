#include "vornhost/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

ServiceManager::ServiceManager() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // Twice per interval, as the service manager advises.
    watchdog_period_ = std::chrono::microseconds(usec / 2);
  }
}

void ServiceManager::ready() const {
  sd_notify(0, "READY=1\nSTATUS=polling the site's devices");
}

void ServiceManager::reloading() const {
  sd_notify(0, "RELOADING=1\nSTATUS=reloading the site configuration");
}

void ServiceManager::stopping() const {
  sd_notify(0, "STOPPING=1");
}

ServiceManager::Clock::time_point ServiceManager::alive(Clock::time_point now) {
  if (watchdog_period_ == Clock::duration::zero()) return Clock::time_point::max();
  if (now >= next_ping_) {
    sd_notify(0, "WATCHDOG=1");
    next_ping_ = now + watchdog_period_;
  }
  return next_ping_;
}
