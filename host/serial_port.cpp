#include "serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "device_holder.h"
#include "modbus_frame.h"
#include "stop_signal.h"

namespace {

struct BaudEntry {
  int baud;
  speed_t speed;
};

constexpr BaudEntry kBauds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

bool speed_for(int baud, speed_t* speed) {
  for (const BaudEntry& e : kBauds) {
    if (e.baud == baud) {
      *speed = e.speed;
      return true;
    }
  }
  return false;
}

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: a poll that returns a hair early would spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

SerialPort::SerialPort(SerialConfig config) : config_(std::move(config)) {}

SerialPort::~SerialPort() {
  close();
}

bool SerialPort::baud_supported(int baud) {
  speed_t s;
  return speed_for(baud, &s);
}

int SerialPort::bits_per_char() const {
  return 1 + 8 + (config_.parity == 'N' ? 0 : 1) + config_.stop_bits;
}

long SerialPort::frame_gap_us() const {
  if (config_.baud > 19200) return 1750;
  // 3.5 characters: 3.5 * 11 bits / 9600 baud = 4.01 ms.
  return static_cast<long>(3.5 * bits_per_char() * 1e6 / config_.baud);
}

LinkResult SerialPort::os_failure(const char* what, int error) const {
  LinkStatus status = LinkStatus::io_error;
  if (error == ENXIO || error == ENODEV) {
    status = LinkStatus::vanished;
  } else if (error == EIO) {
    status = LinkStatus::hung_up;
  }
  // A USB adapter pulled out takes its device node with it.
  struct stat st {};
  if (status != LinkStatus::io_error && ::stat(config_.device.c_str(), &st) != 0) {
    status = LinkStatus::vanished;
  }
  return LinkResult::failure(status, config_.device + ": " + what + ": " + os_error_text(error),
                             error);
}

LinkResult SerialPort::hang_up() const {
  struct stat st {};
  const bool gone = ::stat(config_.device.c_str(), &st) != 0;
  return LinkResult::failure(gone ? LinkStatus::vanished : LinkStatus::hung_up,
                             config_.device + (gone ? ": hung up, device gone" : ": hung up"));
}

bool SerialPort::open_failed(LinkResult r, int fd) {
  if (fd >= 0) ::close(fd);
  set_result(std::move(r));
  return false;
}

bool SerialPort::open() {
  if (fd_ >= 0) return true;
  const std::string& path = config_.device;
  speed_t speed;
  if (!speed_for(config_.baud, &speed)) {
    return open_failed(LinkResult::failure(LinkStatus::refused,
                                           "unsupported baud rate " + std::to_string(config_.baud)),
                       -1);
  }
  // Non-blocking: an open never waits for a carrier, so a stop is never held up here.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    LinkStatus status = LinkStatus::refused;
    std::string detail = path + ": " + os_error_text(e);
    if (e == ENOENT || e == ENXIO || e == ENODEV) status = LinkStatus::vanished;
    if (e == EBUSY) {
      status = LinkStatus::busy;
      const std::string holder = describe_device_holder(path);
      if (!holder.empty()) detail = path + ": in use by " + holder;
    }
    return open_failed(LinkResult::failure(status, detail, e), -1);
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    const int e = errno;
    return open_failed(LinkResult::failure(LinkStatus::refused,
                                           path + ": not a serial device: " + os_error_text(e), e),
                       fd);
  }
  if (config_.exclusive) {
    // The lock keeps out programs that honour it; the exclusive mode refuses every further
    // open of the terminal by a process without privileges.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      const std::string holder = describe_device_holder(path);
      return open_failed(
          LinkResult::failure(LinkStatus::busy,
                              path + ": in use by " + (holder.empty() ? "another process" : holder),
                              e),
          -1);
    }
    ioctl(fd, TIOCEXCL);
  }
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8;
  if (config_.parity == 'E') tio.c_cflag |= PARENB;
  if (config_.parity == 'O') tio.c_cflag |= PARENB | PARODD;
  if (config_.stop_bits == 2) tio.c_cflag |= CSTOPB;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int e = errno;
    return open_failed(
        LinkResult::failure(LinkStatus::refused,
                            path + ": cannot set line parameters: " + os_error_text(e), e),
        fd);
  }
  if (config_.rs485.enabled && !set_rs485(fd)) {
    ::close(fd);
    return false;
  }
  tcflush(fd, TCIOFLUSH);
  char real[PATH_MAX];
  device_path_ = realpath(path.c_str(), real) != nullptr ? real : path;
  fd_ = fd;
  last_activity_ = Clock::time_point{};
  set_result(LinkResult{});
  return true;
}

bool SerialPort::set_rs485(int fd) {
  serial_rs485 rs{};
  rs.flags = SER_RS485_ENABLED;
  if (config_.rs485.rts_on_send) rs.flags |= SER_RS485_RTS_ON_SEND;
  if (config_.rs485.rts_after_send) rs.flags |= SER_RS485_RTS_AFTER_SEND;
  rs.delay_rts_before_send = static_cast<__u32>(std::max(0, config_.rs485.delay_before_send_ms));
  rs.delay_rts_after_send = static_cast<__u32>(std::max(0, config_.rs485.delay_after_send_ms));
  if (ioctl(fd, TIOCSRS485, &rs) != 0) {
    const int e = errno;
    set_result(LinkResult::failure(
        LinkStatus::refused, config_.device + ": RS-485 mode refused: " + os_error_text(e), e));
    return false;
  }
  // Some drivers take the call and keep RS-232 mode: read back what is in force.
  serial_rs485 now{};
  if (ioctl(fd, TIOCGRS485, &now) == 0 && (now.flags & SER_RS485_ENABLED) == 0) {
    set_result(
        LinkResult::failure(LinkStatus::refused,
                            config_.device + ": RS-485 mode refused: the driver kept RS-232 mode"));
    return false;
  }
  return true;
}

void SerialPort::close() {
  if (fd_ >= 0) {
    // The exclusive mode outlives this descriptor while others hold the terminal open.
    if (config_.exclusive) ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
  }
}

bool SerialPort::is_open() const {
  return fd_ >= 0;
}

SerialPort::Wait SerialPort::wait_until(short events, Clock::time_point deadline, short* revents) {
  const StopSignal* stop = stop_signal();
  for (;;) {
    if (stop_raised()) return Wait::stopped;
    pollfd p[2] = {{events != 0 ? fd_ : -1, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    const int r = ::poll(p, 2, ms_until(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::failed;
    }
    if (p[1].revents != 0 || stop_raised()) return Wait::stopped;
    if (r == 0) {
      if (Clock::now() < deadline) continue;
      return Wait::timed_out;
    }
    if (revents != nullptr) *revents = p[0].revents;
    return Wait::ready;
  }
}

bool SerialPort::send(const std::uint8_t* frame, std::size_t length) {
  if (fd_ < 0) {
    set_result(LinkResult::failure(LinkStatus::not_open, config_.device));
    return false;
  }
  // The 3.5-character silence before a request, counted from the last byte on the line; a
  // stopping owner starts no new exchange.
  const Clock::time_point quiet = last_activity_ + std::chrono::microseconds(frame_gap_us());
  if (wait_until(0, quiet, nullptr) == Wait::stopped) {
    set_result(LinkResult::failure(LinkStatus::stopped, ""));
    return false;
  }
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd_, frame + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      set_result(os_failure("write", errno));
      return false;
    }
    short revents = 0;
    const Wait w = wait_until(POLLOUT, Clock::now() + std::chrono::seconds(1), &revents);
    if (w == Wait::stopped) {
      set_result(LinkResult::failure(LinkStatus::stopped, ""));
      return false;
    }
    if (w != Wait::ready) {
      set_result(LinkResult::failure(LinkStatus::io_error, config_.device + ": write time-out"));
      return false;
    }
  }
  if (!drain(length)) return false;
  last_activity_ = Clock::now();
  set_result(LinkResult{});
  return true;
}

// Waits until the frame has left the UART, watching the stop signal: tcdrain would block
// without a way out on an adapter that no longer sends.
bool SerialPort::drain(std::size_t length) {
  const long long char_us = 1000000LL * bits_per_char() / config_.baud;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::microseconds(2 * char_us * static_cast<long long>(length)) +
      std::chrono::seconds(1);
  for (;;) {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0) {
      tcdrain(fd_);  // no count to watch: the blocking drain is all there is
      return true;
    }
    // The driver's buffer is empty; where the UART tells, its shift register must be too.
    unsigned int lsr = 0;
    if (queued <= 0 && (ioctl(fd_, TIOCSERGETLSR, &lsr) != 0 || (lsr & TIOCSER_TEMT) != 0)) {
      return true;
    }
    if (Clock::now() >= deadline) {
      set_result(
          LinkResult::failure(LinkStatus::io_error, config_.device + ": output does not drain"));
      return false;
    }
    const auto step = std::chrono::microseconds(std::min(10000LL, char_us * std::max(queued, 1)));
    if (wait_until(0, std::min(deadline, Clock::now() + step), nullptr) == Wait::stopped) {
      set_result(LinkResult::failure(LinkStatus::stopped, ""));
      return false;
    }
  }
}

long SerialPort::receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms) {
  return received_length(read_frame(buffer, capacity, nullptr, timeout_ms));
}

LinkResult SerialPort::receive_reply(std::uint8_t* buffer, std::size_t capacity,
                                     const ReplyShape& shape, int timeout_ms) {
  return read_frame(buffer, capacity, &shape, timeout_ms);
}

LinkResult SerialPort::read_frame(std::uint8_t* buffer, std::size_t capacity,
                                  const ReplyShape* shape, int timeout_ms) {
  if (fd_ < 0) return set_result(LinkResult::failure(LinkStatus::not_open, config_.device));
  const auto gap = std::chrono::microseconds(((frame_gap_us() + 999) / 1000) * 1000);
  const auto byte_timeout =
      std::max<Clock::duration>(std::chrono::milliseconds(config_.byte_timeout_ms), gap);
  // A line that never falls silent (a device stuck sending, noise) must not hold the
  // caller for ever: a frame is cut once it has lasted twice as long as the longest
  // RTU frame takes on the wire.
  const auto longest = std::chrono::microseconds(2LL * static_cast<long long>(smd::kMaxAdu) *
                                                 bits_per_char() * 1000000LL / config_.baud);
  std::uint8_t head[3] = {};
  std::size_t taken = 0;     // bytes of this frame read from the line
  std::size_t stored = 0;    // of those, the ones that fit the buffer
  std::size_t expected = 0;  // the frame's length once known; kReplyLengthUnknown: silence ends it
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
  Clock::time_point frame_end{};
  for (;;) {
    short revents = 0;
    const Wait w = wait_until(POLLIN, deadline, &revents);
    if (w == Wait::stopped) return set_result(LinkResult::failure(LinkStatus::stopped, ""));
    if (w == Wait::failed) return set_result(os_failure("poll", errno));
    if (w == Wait::timed_out) {
      if (taken == 0) return set_result(LinkResult::failure(LinkStatus::timed_out, ""));
      break;  // silence, or the byte time-out: the frame is what came
    }
    // Take no byte past a known end: what follows belongs to the next frame.
    std::size_t want = smd::kMaxAdu;
    if (shape != nullptr && expected == 0)
      want = kMinReplyLength - std::min(taken, kMinReplyLength - 1);
    if (expected != 0 && expected != kReplyLengthUnknown) want = expected - taken;
    std::uint8_t chunk[smd::kMaxAdu];
    const ssize_t n = ::read(fd_, chunk, std::min(want, sizeof chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing to read on a line flagged as failed would only spin until the deadline.
      if (errno == EAGAIN && (revents & (POLLHUP | POLLERR)) == 0) continue;
      if (errno == EAGAIN) return set_result(hang_up());
      return set_result(os_failure("read", errno));
    }
    if (n == 0) {
      if ((revents & (POLLHUP | POLLERR)) == 0) continue;
      if (taken > 0) break;
      return set_result(hang_up());
    }
    const Clock::time_point now = Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
      if (taken < sizeof head) head[taken] = chunk[i];
      ++taken;
      if (stored < capacity) buffer[stored++] = chunk[i];
    }
    if (frame_end == Clock::time_point{}) frame_end = now + longest;
    if (shape != nullptr && expected == 0) {
      expected = reply_length(*shape, head, std::min(taken, sizeof head));
    }
    const bool known = expected != 0 && expected != kReplyLengthUnknown;
    if ((known && taken >= expected) || now >= frame_end) break;
    // Inside a reply of known (or not yet known) length, bytes may come in bursts; only a
    // frame that does not fit the request ends at the silence.
    deadline = std::min(frame_end, now + (shape != nullptr && expected != kReplyLengthUnknown
                                              ? byte_timeout
                                              : Clock::duration(gap)));
  }
  last_activity_ = Clock::now();
  LinkResult r;
  r.length = stored;
  return set_result(r);
}

void SerialPort::discard_input() {
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}
