// The POSIX serial line over a pseudo-terminal pair: the port opens the slave end as its
// device, the test plays the meter on the master end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "serial_port.h"
#include "test_support.h"

using namespace testing_support;

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The master end of a pseudo-terminal; its slave is the port's device.
class Pty {
 public:
  Pty() {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) return;
    const char* name = ptsname(fd_);
    if (name != nullptr) slave_ = name;
  }
  ~Pty() { close(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return fd_ >= 0 && !slave_.empty(); }
  const std::string& slave() const { return slave_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool write(const Bytes& bytes) const {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Reads what arrives until `n` bytes are in or a second has passed.
  Bytes read(std::size_t n) const {
    Bytes got;
    const Clock::time_point start = Clock::now();
    while (got.size() < n && ms_since(start) < 1000) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t buf[256];
      const ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r > 0) got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

 private:
  int fd_ = -1;
  std::string slave_;
};

struct SerialPortTest : ::testing::Test {
  Pty pty;
  void SetUp() override { ASSERT_TRUE(pty.ok()) << "no pseudo-terminal on this machine"; }

  // One receive; the frame and how long it took.
  struct Received {
    long result;
    Bytes frame;
    long ms;
  };
  static Received receive(SerialPort& port, std::size_t capacity, int timeout_ms) {
    Bytes buf(capacity);
    const Clock::time_point start = Clock::now();
    const long r = port.receive(buf.data(), buf.size(), timeout_ms);
    const long ms = ms_since(start);
    buf.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    return {r, buf, ms};
  }
};

// The round-start request and the answer to a one-register read.
const Bytes kRequest{0x01, 0x03, 0x0F, 0xA0, 0x00, 0x28, 0x46, 0xE2};
const Bytes kAnswer{0x01, 0x03, 0x02, 0x01, 0x03, 0xF9, 0xD5};

}  // namespace

TEST_F(SerialPortTest, RequestOutAnswerInAsWholeFrames) {
  SerialPort port({pty.slave(), 9600, 'N', 1});
  ASSERT_TRUE(port.open()) << port.last_error();
  EXPECT_TRUE(port.is_open());
  EXPECT_TRUE(port.send(kRequest.data(), kRequest.size()));
  EXPECT_EQ(pty.read(kRequest.size()), kRequest);

  ASSERT_TRUE(pty.write(kAnswer));
  const Received r = receive(port, 256, 2000);
  EXPECT_EQ(r.result, 7);
  EXPECT_EQ(r.frame, kAnswer);
  // The frame ended at the silence after it, long before the time-out.
  EXPECT_LT(r.ms, 1000);
}

// Bytes that follow one another go into one frame; a silence longer than 3.5 characters
// ends it, and what comes after is the next frame.
TEST_F(SerialPortTest, ASilenceEndsTheFrame) {
  // At 1200 baud the gap is 29 ms: wide enough that a busy machine does not split a frame
  // written byte by byte.
  SerialPort port({pty.slave(), 1200, 'N', 1});
  ASSERT_TRUE(port.open()) << port.last_error();
  ASSERT_EQ(port.frame_gap_us(), 29166);
  std::thread meter([this] {
    for (std::uint8_t b : kAnswer) pty.write({b});  // byte by byte, no pause
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pty.write(kRequest);
  });
  const Received first = receive(port, 256, 2000);
  const Received second = receive(port, 256, 2000);
  meter.join();
  EXPECT_EQ(first.frame, kAnswer);
  EXPECT_EQ(second.frame, kRequest);
}

// A device that never stops sending: the frame is cut after twice the time of the longest
// frame (533 ms at 9600 baud), not held until the line falls silent.
TEST_F(SerialPortTest, ALineThatNeverFallsSilentStillEndsTheFrame) {
  SerialPort port({pty.slave(), 9600, 'N', 1});
  ASSERT_TRUE(port.open()) << port.last_error();
  std::atomic<bool> stop{false};
  std::thread babbler([this, &stop] {
    const Clock::time_point start = Clock::now();
    while (!stop && ms_since(start) < 5000) {
      pty.write({0x55, 0x55, 0x55, 0x55});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const Received r = receive(port, 256, 1000);
  stop = true;
  babbler.join();
  EXPECT_GT(r.result, 0);
  EXPECT_LT(r.ms, 3000);
}

TEST_F(SerialPortTest, NothingSentTimesOutWithZero) {
  SerialPort port({pty.slave(), 9600, 'N', 1});
  ASSERT_TRUE(port.open()) << port.last_error();
  const Received r = receive(port, 256, 100);
  EXPECT_EQ(r.result, 0);
  EXPECT_GE(r.ms, 90);
  EXPECT_TRUE(port.last_error().empty());
}

// A frame longer than the buffer is cut; the rest of it does not become a frame of its own.
TEST_F(SerialPortTest, FrameLongerThanTheBufferIsCut) {
  SerialPort port({pty.slave(), 9600, 'N', 1});
  ASSERT_TRUE(port.open()) << port.last_error();
  Bytes long_frame(40);
  for (std::size_t i = 0; i < long_frame.size(); ++i) long_frame[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(pty.write(long_frame));
  const Received r = receive(port, 8, 2000);
  EXPECT_EQ(r.frame, Bytes(long_frame.begin(), long_frame.begin() + 8));
  EXPECT_EQ(receive(port, 256, 100).result, 0);
}

TEST_F(SerialPortTest, LineParametersAreSetRaw) {
  const struct {
    SerialConfig config;
    speed_t speed;
    tcflag_t odd;  // PARODD as set
    bool two_stop_bits;
  } cases[] = {
      {{"", 9600, 'N', 1}, B9600, 0, false},
      {{"", 19200, 'E', 1}, B19200, 0, false},
      {{"", 1200, 'O', 2}, B1200, PARODD, true},
      {{"", 115200, 'N', 2}, B115200, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.config.baud << c.config.parity << c.config.stop_bits);
    SerialConfig config = c.config;
    config.device = pty.slave();
    SerialPort port(config);
    ASSERT_TRUE(port.open()) << port.last_error();
    // The master end shows the slave's settings.
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.fd(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // A pseudo-terminal keeps PARODD but always clears PARENB.
    EXPECT_EQ(tio.c_cflag & PARODD, c.odd);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop_bits);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
  }
}

TEST_F(SerialPortTest, OpenFailuresSayWhy) {
  const struct {
    SerialConfig config;
    const char* error;
  } cases[] = {
      {{"/dev/qm412c-no-such-port", 9600, 'N', 1},
       "/dev/qm412c-no-such-port: No such file or directory"},
      {{"/dev/null", 9600, 'N', 1}, "/dev/null: not a serial device: "},
      {{"", 12345, 'N', 1}, "unsupported baud rate 12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.device);
    SerialPort port(c.config);
    EXPECT_FALSE(port.open());
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.last_error().rfind(c.error, 0), 0u) << port.last_error();
    EXPECT_FALSE(port.send(kRequest.data(), kRequest.size()));
    std::uint8_t buf[8];
    EXPECT_EQ(port.receive(buf, sizeof buf, 10), -1);
  }
}

TEST_F(SerialPortTest, ClosedPortNeitherSendsNorReceives) {
  SerialPort port({pty.slave(), 9600, 'N', 1});
  ASSERT_TRUE(port.open()) << port.last_error();
  port.close();
  EXPECT_FALSE(port.is_open());
  EXPECT_FALSE(port.send(kRequest.data(), kRequest.size()));
  std::uint8_t buf[8];
  EXPECT_EQ(port.receive(buf, sizeof buf, 10), -1);
  // It opens again.
  ASSERT_TRUE(port.open()) << port.last_error();
  ASSERT_TRUE(pty.write(kAnswer));
  EXPECT_EQ(receive(port, 256, 2000).frame, kAnswer);
}

// The meter's end goes away: the receive reports a link error at once, not a time-out.
TEST_F(SerialPortTest, HangUpIsALinkError) {
  SerialPort port({pty.slave(), 9600, 'N', 1});
  ASSERT_TRUE(port.open()) << port.last_error();
  pty.close();
  const Received r = receive(port, 256, 2000);
  EXPECT_EQ(r.result, -1);
  EXPECT_LT(r.ms, 1000);
  EXPECT_FALSE(port.last_error().empty());
}
