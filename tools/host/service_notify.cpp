/*
 * Turns the host's state into systemd messages and times the watchdog's pings, with the interval
 * taken from the environment at construction.
 */
#include "service_notify.h"

#include <systemd/sd-daemon.h>

ServiceNotifier::ServiceNotifier() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_period_ = std::chrono::microseconds(static_cast<long long>(usec / 2));
  }
}

void ServiceNotifier::ready() {
  sd_notify(0, "READY=1\nSTATUS=polling");
  if (watchdog_period_.count() != 0) ping(Clock::now());
}

void ServiceNotifier::stopping() {
  sd_notify(0, "STOPPING=1\nSTATUS=stopping: lines closing, history flushing");
}

void ServiceNotifier::ping(Clock::time_point now) {
  sd_notify(0, "WATCHDOG=1");
  next_ping_ = now + watchdog_period_;
}

void ServiceNotifier::tick(const std::string& stuck) {
  // Only a changed text is sent, so frequent ticks do not repeat the status.
  if (stuck != stuck_) {
    const std::string status = "STATUS=" + (stuck.empty() ? std::string("polling") : stuck);
    sd_notify(0, status.c_str());
    stuck_ = stuck;
  }
  // A stuck line withholds the ping until its text is empty again.
  if (watchdog_period_.count() == 0 || !stuck.empty()) return;
  const Clock::time_point now = Clock::now();
  if (now >= next_ping_) ping(now);
}
