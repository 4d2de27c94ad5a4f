#include "sim_server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "modbus_crc.h"

namespace sim {
namespace {

constexpr std::size_t kMaxRequest = 256;

// Request lengths by function: `fixed` bytes, plus the byte count at `count_at` when set.
struct RequestShape {
  std::uint8_t function;
  std::uint8_t fixed;
  std::uint8_t count_at;
};
constexpr RequestShape kRequestShapes[] = {
    {1, 8, 0}, {2, 8, 0},  {3, 8, 0},  {4, 8, 0},    {5, 8, 0},
    {6, 8, 0}, {15, 9, 6}, {16, 9, 6}, {23, 13, 10},
};

bool crc_holds(const std::uint8_t* frame, std::size_t length) {
  if (length < 4) return false;
  const std::uint16_t crc = smd::modbus_crc16(frame, length - 2);
  return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

}  // namespace

int request_length(const std::uint8_t* frame, std::size_t have) {
  if (have < 2) return 0;
  for (const RequestShape& s : kRequestShapes) {
    if (s.function != frame[1]) continue;
    if (s.count_at == 0) return s.fixed;
    return have > s.count_at ? s.fixed + frame[s.count_at] : 0;
  }
  return -1;
}

LineServer::LineServer(std::vector<SimMeter> meters, WireTiming wire, bool verbose)
    : meters_(std::move(meters)), wire_(wire), verbose_(verbose) {}

bool LineServer::start(std::string* error) {
  if (!render_.start(error)) return false;
  for (SimMeter& m : meters_) {
    if (!m.start(error)) return false;
  }
  return true;
}

std::size_t LineServer::complete_request(Clock::time_point now) {
  const int need = request_length(pending_.data(), pending_.size());
  const std::size_t have = pending_.size();
  if (need > 0 && need <= static_cast<int>(kMaxRequest) && have >= static_cast<std::size_t>(need)) {
    return static_cast<std::size_t>(need);
  }
  // A function of unknown length: the whole burst, once its CRC holds.
  if (need < 0 && have <= kMaxRequest && crc_holds(pending_.data(), have)) return have;
  // No RTU frame is longer; an unfinished one is given up after a silence. The line then
  // starts over.
  const bool too_long = need > static_cast<int>(kMaxRequest) || (need <= 0 && have > kMaxRequest);
  const auto patience = std::max<Clock::duration>(std::chrono::milliseconds(50), wire_.bytes(4));
  if (too_long || now - last_byte_ >= patience) {
    if (verbose_) std::fprintf(stderr, "qm412c-sim: %zu stray bytes dropped\n", have);
    pending_.clear();
  }
  return 0;
}

bool LineServer::serve(SimLine& line, const std::atomic<bool>& stop, std::string* error) {
  while (!stop.load()) {
    // Waits here rather than in a library call that retries its wait on a signal.
    pollfd p{line.fd(), POLLIN, 0};
    const int r = ::poll(&p, 1, pending_.empty() ? 200 : 10);
    if (r < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (r > 0) {
      if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
        *error = "line error";
        return false;
      }
      if ((p.revents & POLLIN) == 0) {
        // A hang-up with nothing to read: nobody holds the other end yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::uint8_t chunk[512];
      const ssize_t n = ::read(line.fd(), chunk, sizeof chunk);
      if (n < 0 && (errno == EBADF || errno == EIO)) {
        *error = std::string("line: ") + std::strerror(errno);
        return false;
      }
      if (n > 0) {
        if (pending_.empty()) first_byte_ = now;
        pending_.insert(pending_.end(), chunk, chunk + n);
        last_byte_ = now;
      }
    }
    while (!pending_.empty()) {
      const std::size_t length = complete_request(now);
      if (length == 0) break;
      // Zero-filled to the largest frame: libmodbus reads a request's fields by its function
      // code, also past the end of a short frame whose CRC happens to hold.
      std::uint8_t request[kMaxRequest] = {};
      std::copy(pending_.begin(), pending_.begin() + static_cast<long>(length), request);
      pending_.erase(pending_.begin(), pending_.begin() + length);
      const Clock::time_point arrived = first_byte_;
      first_byte_ += wire_.bytes(length);  // the next one followed it on the wire
      if (!crc_holds(request, length)) {
        // Like a meter that lost sync: wait for the next request from scratch.
        if (verbose_) std::fprintf(stderr, "qm412c-sim: bad request dropped\n");
        pending_.clear();
        break;
      }
      if (!handle(line, request, length, arrived, stop, error)) return false;
    }
  }
  return true;
}

bool LineServer::handle(SimLine& line, const std::uint8_t* request, std::size_t length,
                        Clock::time_point arrived, const std::atomic<bool>& stop,
                        std::string* error) {
  const int n = static_cast<int>(length);
  if (request[0] == 0) {
    for (SimMeter& m : meters_) m.answer(request, n, render_);
    return true;
  }
  const auto meter = std::find_if(meters_.begin(), meters_.end(),
                                  [&](const SimMeter& m) { return m.slave() == request[0]; });
  if (meter == meters_.end()) {
    if (verbose_) std::fprintf(stderr, "qm412c-sim: no meter at %d\n", request[0]);
    return true;
  }
  const Answer a = meter->answer(request, n, render_);
  if (a.vanish_ms >= 0) return vanish(line, a.vanish_ms, stop, error);
  if (a.reply.empty()) return true;
  // The request's own time on the wire, then the silence that ends it.
  Clock::time_point start = arrived + std::chrono::milliseconds(a.delay_ms);
  if (wire_.pace != Pace::off) start += wire_.bytes(length) + wire_.silence;
  if (!write_paced(line.fd(), a.reply.data(), a.reply.size(), wire_, start, a.pause_after,
                   std::chrono::milliseconds(a.pause_ms))) {
    *error = std::string("line: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool LineServer::vanish(SimLine& line, int ms, const std::atomic<bool>& stop, std::string* error) {
  if (!line.is_pty()) return true;  // a serial device cannot be unplugged from here
  std::fprintf(stderr, "qm412c-sim: the line vanishes for %d ms\n", ms);
  line.vanish();
  pending_.clear();
  const Clock::time_point back = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop.load() && Clock::now() < back) {
    std::this_thread::sleep_until(std::min(back, Clock::now() + std::chrono::milliseconds(20)));
  }
  if (stop.load()) return true;
  if (!line.reopen(error)) return false;
  // The path to open again: the link's, or the new pseudo-terminal's.
  std::printf("%s\n", line.path().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "qm412c-sim: the line is back on %s\n", line.path().c_str());
  return true;
}

}  // namespace sim
