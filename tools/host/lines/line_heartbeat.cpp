#include "line_heartbeat.h"

#include <algorithm>

#include "gateway_file.h"
#include "modbus_frame.h"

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

// The longest one step of the line may take when nothing is wrong with the process: the
// turnaround gap and silence, the request's drain, the longest response time-out of its
// meters and a reply of the largest frame with its byte time-out, plus room for a loaded
// machine; on a network line, its open too.
std::chrono::milliseconds line_step_bound(const LineConfig& c, long meters_response_timeout_ms) {
  constexpr long kBitsPerCharAtMost = 12;
  constexpr long kDrainSlackMs = 1000;
  constexpr long kLoadSlackMs = 2000;
  const long timeout = std::max<long>(c.response_timeout_ms, meters_response_timeout_ms);
  const long wire_ms =
      4L * static_cast<long>(smd::kMaxAdu) * kBitsPerCharAtMost * 1000L / std::max(c.baud, 1) + 1;
  const long exchange_ms =
      c.turnaround_ms + timeout + c.byte_timeout_ms + wire_ms + kDrainSlackMs + kLoadSlackMs;
  if (c.network.kind == LineKind::serial) return std::chrono::milliseconds(exchange_ms);
  // A network line's open resolves its host (the resolver's own time-outs, two tries of
  // 5 s) and connects within its time-out.
  constexpr long kResolveMs = 10000;
  return std::chrono::milliseconds(
      std::max(exchange_ms, kResolveMs + c.connect_timeout_ms + kLoadSlackMs));
}
