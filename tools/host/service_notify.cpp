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
  next_ping_ = Clock::now();
  tick();
}

void ServiceNotifier::stopping() {
  sd_notify(0, "STOPPING=1\nSTATUS=stopping: lines closing, history flushing");
}

void ServiceNotifier::tick() {
  if (watchdog_period_.count() == 0) return;
  const Clock::time_point now = Clock::now();
  if (now < next_ping_) return;
  sd_notify(0, "WATCHDOG=1");
  next_ping_ = now + watchdog_period_;
}
