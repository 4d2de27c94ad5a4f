#pragma once
// How a line thread shows it is alive, for the service watchdog: it beats as each step
// begins (an exchange, an open of the link) and goes idle before a wait that a stop ends
// (the next meter's due time, the line's reopen delay). A line is healthy while idle or
// while its current step is younger than the bound, which allows the line's longest
// exchange; a thread stuck in one step past it stops the watchdog's pings, so that the
// service manager restarts a gateway with a hung line instead of taking it for well.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

struct LineConfig;

class LineHeartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineHeartbeat(std::chrono::milliseconds bound) : bound_(bound) {}

  void beat(Clock::time_point now = Clock::now());
  void idle();
  bool healthy(Clock::time_point now = Clock::now()) const;
  // How long the current step has gone on at `now`; zero while idle.
  std::chrono::milliseconds busy_for(Clock::time_point now = Clock::now()) const;
  std::chrono::milliseconds bound() const { return bound_; }

 private:
  static constexpr std::int64_t kIdle = std::numeric_limits<std::int64_t>::min();
  const std::chrono::milliseconds bound_;
  std::atomic<std::int64_t> step_since_{kIdle};  // steady-clock ticks; kIdle while waiting
};

// The bound of one step on `line`, whose meters wait at most `meters_response_timeout_ms`
// for a response (their own settings may raise the line's).
std::chrono::milliseconds line_step_bound(const LineConfig& line, long meters_response_timeout_ms);
