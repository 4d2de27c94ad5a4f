#pragma once
// Telling systemd how the service stands (Type=notify): READY once every line runs,
// STOPPING when a stop begins, and the watchdog's keep-alive at half its interval while
// the main loop goes round. Outside systemd (no NOTIFY_SOCKET) every call does nothing.
#include <chrono>
#include <cstdint>

class ServiceNotifier {
 public:
  ServiceNotifier();

  void ready();
  void stopping();
  // Call often (the main loop does every few milliseconds): pings the watchdog when due.
  void tick();

 private:
  using Clock = std::chrono::steady_clock;
  std::chrono::microseconds watchdog_period_{0};  // half the watchdog's interval; 0: none
  Clock::time_point next_ping_{};
};
