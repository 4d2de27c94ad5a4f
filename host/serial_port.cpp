#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "modbus_frame.h"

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

bool SerialPort::open() {
  if (fd_ >= 0) return true;
  speed_t speed;
  if (!speed_for(config_.baud, &speed)) {
    error_ = "unsupported baud rate " + std::to_string(config_.baud);
    return false;
  }
  const int fd = ::open(config_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error_ = config_.device + ": " + std::strerror(errno);
    return false;
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    error_ = config_.device + ": not a serial device: " + std::strerror(errno);
    ::close(fd);
    return false;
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
    error_ = config_.device + ": cannot set line parameters: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  tcflush(fd, TCIOFLUSH);
  fd_ = fd;
  error_.clear();
  return true;
}

void SerialPort::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool SerialPort::is_open() const {
  return fd_ >= 0;
}

bool SerialPort::send(const std::uint8_t* frame, std::size_t length) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd_, frame + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) {
        error_ = "write time-out";
        return false;
      }
    } else if (n < 0 && errno != EINTR) {
      error_ = std::string("write: ") + std::strerror(errno);
      return false;
    }
  }
  tcdrain(fd_);
  return true;
}

long SerialPort::receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms) {
  if (fd_ < 0) return -1;
  std::size_t got = 0;
  int wait_ms = timeout_ms;
  const int gap_ms = static_cast<int>((frame_gap_us() + 999) / 1000);
  // A line that never falls silent (a device stuck sending, noise) must not hold the
  // caller for ever: a frame is cut once it has lasted twice as long as the longest
  // RTU frame takes on the wire.
  const auto longest = std::chrono::microseconds(2LL * static_cast<long long>(smd::kMaxAdu) *
                                                 bits_per_char() * 1000000LL / config_.baud);
  std::chrono::steady_clock::time_point frame_end{};
  bool started = false;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("poll: ") + std::strerror(errno);
      return -1;
    }
    if (r == 0) break;  // silence: end of frame (or nothing at all)
    if (p.revents & (POLLERR | POLLNVAL)) {
      error_ = "line error";
      return -1;
    }
    std::uint8_t chunk[256];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      error_ = std::string("read: ") + std::strerror(errno);
      return -1;
    }
    if (n == 0) {
      if (p.revents & POLLHUP) {
        if (got > 0) break;
        error_ = "line hung up";
        return -1;
      }
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (got < capacity) buffer[got++] = chunk[i];
    }
    const auto now = std::chrono::steady_clock::now();
    if (!started) {
      started = true;
      frame_end = now + longest;
    } else if (now >= frame_end) {
      break;
    }
    wait_ms = gap_ms;
  }
  return static_cast<long>(got);
}

void SerialPort::discard_input() {
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}
