#include "line_heartbeat.h"

void LineHeartbeat::beat(Clock::time_point now) {
  step_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void LineHeartbeat::idle() {
  step_since_.store(kIdle, std::memory_order_relaxed);
}

std::chrono::milliseconds LineHeartbeat::busy_for(Clock::time_point now) const {
  const std::int64_t since = step_since_.load(std::memory_order_relaxed);
  if (since == kIdle) return std::chrono::milliseconds(0);
  const Clock::time_point start{Clock::duration(since)};
  if (now <= start) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
}

bool LineHeartbeat::healthy(Clock::time_point now) const {
  return busy_for(now) <= bound_;
}
