#pragma once
// The time bytes take on a serial line. A pseudo-terminal hands bytes over at once; the
// simulator holds each request and reply for its time on the wire, so that a polled
// round takes as long as on a real line at that baud and framing.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sim {

using Clock = std::chrono::steady_clock;

// How replies are handed over: whole when their last byte has arrived, byte by byte as
// each arrives, or at once with no wire time at all.
enum class Pace { frame, byte, off };

struct WireTiming {
  Pace pace = Pace::frame;
  std::chrono::nanoseconds character{0};  // start, 8 data, parity, stop bits
  std::chrono::nanoseconds silence{0};    // between frames: 3.5 characters, 1.75 ms above 19200
  int burst_ms = 0;                       // bytes handed over every N ms, as a USB adapter does

  // `parity` 'N', 'E' or 'O'.
  static WireTiming at(int baud, char parity, int stop_bits);
  std::chrono::nanoseconds bytes(std::size_t n) const {
    return character * static_cast<std::int64_t>(n);
  }
};

// Writes `length` bytes to `fd` as the wire delivers them, counted from `start` (the first
// start bit): byte i has arrived when its last bit has. Paced by frame, the bytes go over
// together when the last one has arrived; by byte, each as it arrives; with a burst period,
// what has arrived by each tick. `pause_after` bytes in, the line goes quiet for `pause`.
// Unpaced, everything goes at `start`. False when the descriptor fails.
bool write_paced(int fd, const std::uint8_t* data, std::size_t length, const WireTiming& wire,
                 Clock::time_point start, std::size_t pause_after = 0,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(0));

}  // namespace sim
