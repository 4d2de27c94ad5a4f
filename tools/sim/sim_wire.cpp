#include "sim_wire.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace sim {

WireTiming WireTiming::at(int baud, char parity, int stop_bits) {
  WireTiming w;
  // 64-bit: bits times 10^9 overflows a 32-bit long.
  const std::int64_t bits = 1 + 8 + (parity == 'N' ? 0 : 1) + stop_bits;
  w.character = std::chrono::nanoseconds(bits * 1000000000 / baud);
  w.silence = baud > 19200 ? std::chrono::nanoseconds(1750000) : w.character * 7 / 2;
  return w;
}

namespace {

bool write_all(int fd, const std::uint8_t* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool write_paced(int fd, const std::uint8_t* data, std::size_t length, const WireTiming& wire,
                 Clock::time_point start, std::size_t pause_after,
                 std::chrono::milliseconds pause) {
  // When byte i has fully arrived.
  auto due = [&](std::size_t i) {
    Clock::time_point t = start + wire.bytes(i + 1);
    if (pause_after != 0 && i >= pause_after) t += pause;
    return t;
  };
  if (pause_after >= length) pause_after = 0;
  if (wire.pace == Pace::off || (wire.pace == Pace::frame && wire.burst_ms == 0)) {
    // In at most two pieces: before the pause and after it.
    const bool off = wire.pace == Pace::off;
    std::size_t sent = 0;
    if (pause_after != 0) {
      std::this_thread::sleep_until(off ? start : due(pause_after - 1));
      if (!write_all(fd, data, pause_after)) return false;
      sent = pause_after;
    }
    std::this_thread::sleep_until(off ? start + (sent != 0 ? pause : pause.zero())
                                      : due(length - 1));
    return write_all(fd, data + sent, length - sent);
  }
  // At most one wake-up a millisecond: fast lines get their bytes in small groups.
  constexpr auto kTick = std::chrono::milliseconds(1);
  const auto burst = std::chrono::milliseconds(wire.burst_ms);
  Clock::time_point last = start - kTick;
  std::size_t sent = 0;
  while (sent < length) {
    Clock::time_point wake = std::max(due(sent), last + kTick);
    if (wire.burst_ms > 0) {
      // The adapter's ticks run on their own clock, not from the reply's start.
      const auto since = wake.time_since_epoch();
      wake = Clock::time_point((since + burst - Clock::duration(1)) / burst * burst);
    }
    std::this_thread::sleep_until(wake);
    last = std::max(wake, Clock::now());
    std::size_t end = sent;
    while (end < length && due(end) <= last) ++end;
    if (!write_all(fd, data + sent, end - sent)) return false;
    sent = end;
  }
  return true;
}

}  // namespace sim
