#pragma once
// Telling systemd how the service stands (Type=notify): READY once every line runs,
// STOPPING when a stop begins, and the watchdog's keep-alive at half its interval while
// every line thread makes progress. A line stuck in one step stops the keep-alive (and
// the status names it), so that the service manager restarts the gateway. Outside systemd
// (no NOTIFY_SOCKET) every call does nothing.
#include <chrono>
#include <cstdint>
#include <string>

class ServiceNotifier {
 public:
  ServiceNotifier();

  void ready();
  void stopping();
  // Call often (the main loop does every few milliseconds): pings the watchdog when due,
  // unless `stuck` names a line that has stopped making progress.
  void tick(const std::string& stuck = std::string());

 private:
  using Clock = std::chrono::steady_clock;
  void ping(Clock::time_point now);

  std::chrono::microseconds watchdog_period_{0};  // half the watchdog's interval; 0: none
  Clock::time_point next_ping_{};
  std::string stuck_;  // what the status says is stuck; empty while polling
};
