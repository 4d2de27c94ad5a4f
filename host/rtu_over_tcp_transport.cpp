#include "rtu_over_tcp_transport.h"

#include <algorithm>

#include "modbus_frame.h"

bool RtuOverTcpTransport::send(const std::uint8_t* frame, std::size_t length) {
  return write_all(frame, length);
}

long RtuOverTcpTransport::receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms) {
  return received_length(read_frame(buffer, capacity, nullptr, timeout_ms));
}

LinkResult RtuOverTcpTransport::receive_reply(std::uint8_t* buffer, std::size_t capacity,
                                              const ReplyShape& shape, int timeout_ms) {
  return read_frame(buffer, capacity, &shape, timeout_ms);
}

LinkResult RtuOverTcpTransport::read_frame(std::uint8_t* buffer, std::size_t capacity,
                                           const ReplyShape* shape, int timeout_ms) {
  const auto byte_timeout = std::chrono::milliseconds(std::max(1, config().byte_timeout_ms));
  std::uint8_t head[3] = {};
  std::size_t taken = 0;     // bytes of this frame read from the connection
  std::size_t stored = 0;    // of those, the ones that fit the buffer
  std::size_t expected = 0;  // the frame's length once known; kReplyLengthUnknown: silence ends it
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
  // A server that never stops sending must not hold the caller for ever.
  while (taken < 2 * smd::kMaxAdu) {
    // Take no byte past a known end: what follows belongs to the next frame.
    std::size_t want = smd::kMaxAdu;
    if (shape != nullptr && expected == 0)
      want = kMinReplyLength - std::min(taken, kMinReplyLength - 1);
    if (expected != 0 && expected != kReplyLengthUnknown) want = expected - taken;
    std::uint8_t chunk[smd::kMaxAdu];
    const std::size_t n = read_some(chunk, std::min(want, sizeof chunk), deadline);
    if (n == 0) {
      const LinkResult& r = last_result();
      if (r.status == LinkStatus::timed_out && taken > 0) break;  // the frame is what came
      return r;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (taken < sizeof head) head[taken] = chunk[i];
      ++taken;
      if (stored < capacity) buffer[stored++] = chunk[i];
    }
    if (shape != nullptr && expected == 0) {
      expected = reply_length(*shape, head, std::min(taken, sizeof head));
    }
    if (expected != 0 && expected != kReplyLengthUnknown && taken >= expected) break;
    deadline = Clock::now() + byte_timeout;
  }
  LinkResult r;
  r.length = stored;
  return set_result(r);
}
