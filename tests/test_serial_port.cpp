// The POSIX serial line over a pseudo-terminal pair: the port opens the slave end as its
// device, the test plays the meter on the master end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "device_holder.h"
#include "fake_line.h"
#include "scratch_dir.h"
#include "serial_port.h"
#include "stop_signal.h"
#include "test_support.h"

using namespace testing_support;

// Failures show a status by its text.
void PrintTo(LinkStatus status, std::ostream* os) {
  *os << link_status_text(status);
}

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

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
  struct Reply {
    LinkResult link;
    Bytes frame;
    long ms;
  };
  static Reply receive_reply(SerialPort& port, const ReplyShape& shape, int timeout_ms,
                             std::size_t capacity = 256) {
    Bytes buf(capacity);
    const Clock::time_point start = Clock::now();
    const LinkResult r = port.receive_reply(buf.data(), buf.size(), shape, timeout_ms);
    const long ms = ms_since(start);
    buf.resize(r.length);
    return {r, buf, ms};
  }
  SerialConfig config() const { return {pty.slave(), 9600, 'N', 1}; }
};

// The answer to a read of `count` registers, register i holding i.
Bytes read_answer(std::uint8_t function, std::size_t count) {
  Bytes body{0x01, function, static_cast<std::uint8_t>(2 * count)};
  for (std::size_t i = 0; i < count; ++i) {
    body.push_back(0);
    body.push_back(static_cast<std::uint8_t>(i));
  }
  return with_crc(body);
}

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
    LinkStatus status;
    const char* error;
  } cases[] = {
      {{"/dev/qm412c-no-such-port", 9600, 'N', 1},
       LinkStatus::vanished,
       "/dev/qm412c-no-such-port: No such file or directory (ENOENT)"},
      {{"/dev/null", 9600, 'N', 1},
       LinkStatus::refused,
       "/dev/null: not a serial device: Inappropriate ioctl for device (ENOTTY)"},
      {{"", 12345, 'N', 1}, LinkStatus::refused, "unsupported baud rate 12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.device);
    SerialPort port(c.config);
    EXPECT_FALSE(port.open());
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.last_result().status, c.status);
    EXPECT_EQ(port.last_error(), c.error);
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

// A line that is lost reports how, in the system's words, at once and not as a time-out;
// the owner closes it and opens it again.
TEST(SerialPortLostLine, HangUpAndVanishedDeviceAreStatusesOfTheirOwn) {
  const struct {
    const char* how;
    bool (*lose)(Pty&);
    LinkStatus status;
    const char* detail;  // after the device's path
  } cases[] = {
      {"the line hangs up", [](Pty& p) { return p.hang_up(); }, LinkStatus::hung_up, ": hung up"},
      {"the device goes away",
       [](Pty& p) {
         p.close();
         return true;
       },
       LinkStatus::vanished, ": hung up, device gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialPort port({pty.slave(), 9600, 'N', 1});
    ASSERT_TRUE(port.open()) << port.last_error();
    const std::string path = pty.slave();
    if (!c.lose(pty)) {
      std::cout << "skipped (needs root): " << c.how << std::endl;
      continue;
    }
    std::uint8_t buf[16];
    const Clock::time_point start = Clock::now();
    const LinkResult r = port.receive_reply(buf, sizeof buf, {3, 1}, 2000);
    EXPECT_LT(ms_since(start), 1000);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.line_lost());
    EXPECT_EQ(r.detail, path + c.detail);
    EXPECT_EQ(port.receive(buf, sizeof buf, 2000), -1);
  }
}

// Replies whose length follows from the request are read to that length: an adapter that
// hands bytes over in bursts, or a meter pausing inside its reply, no longer cuts them.
TEST_F(SerialPortTest, AReplyOfKnownLengthIsReadWholeThroughBurstsAndPauses) {
  const Bytes exception = with_crc({0x01, 0x83, 0x02});
  const Bytes write_reply = with_crc({0x01, 0x10, 0x10, 0x68, 0x00, 0x02});
  const struct {
    const char* name;
    ReplyShape shape;
    Bytes reply;
    std::size_t piece;
    int pause_ms;
  } cases[] = {
      {"40 registers in 16 ms bursts", {3, 40}, read_answer(3, 40), 15, 16},
      {"a meter pausing 12 ms inside its reply", {3, 40}, read_answer(3, 40), 43, 12},
      {"the count taken from the reply", {4, 0}, read_answer(4, 40), 15, 16},
      {"an exception in two pieces", {3, 40}, exception, 2, 16},
      {"a write reply byte by byte", {16, 0}, write_reply, 1, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialPort port(config());
    ASSERT_TRUE(port.open()) << port.last_error();
    Reply r;
    {
      ScriptedMeter meter(pty, c.reply, c.piece, std::chrono::milliseconds(c.pause_ms));
      r = receive_reply(port, c.shape, 2000);
    }
    EXPECT_TRUE(r.link.ok()) << r.link.text();
    EXPECT_EQ(r.frame, c.reply);
  }
}

// A request goes out only after 3.5 characters of silence since the last byte on the line,
// also when the reply before it ended the moment its last byte was in.
TEST_F(SerialPortTest, ARequestWaitsForTheSilenceAfterTheReply) {
  SerialPort port({pty.slave(), 1200, 'N', 1});  // a 29 ms silence
  ASSERT_TRUE(port.open()) << port.last_error();
  ASSERT_TRUE(pty.write(kAnswer));
  ASSERT_EQ(receive_reply(port, {3, 1}, 2000).frame, kAnswer);
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(port.send(kRequest.data(), kRequest.size()));
  EXPECT_GE(ms_since(start), 25);
  EXPECT_EQ(pty.read(kRequest.size()), kRequest);
}

// Nothing past a reply's known end is taken: it belongs to the next frame.
TEST_F(SerialPortTest, ReadingStopsAtTheReplysEnd) {
  SerialPort port(config());
  ASSERT_TRUE(port.open()) << port.last_error();
  Bytes both = kAnswer;
  both.insert(both.end(), kRequest.begin(), kRequest.end());
  ASSERT_TRUE(pty.write(both));
  EXPECT_EQ(receive_reply(port, {3, 1}, 2000).frame, kAnswer);
  EXPECT_EQ(receive(port, 256, 2000).frame, kRequest);
  // A buffer smaller than the reply keeps its start; the rest is read and dropped.
  ASSERT_TRUE(pty.write(both));
  EXPECT_EQ(receive_reply(port, {3, 1}, 2000, 4).frame,
            Bytes(kAnswer.begin(), kAnswer.begin() + 4));
  EXPECT_EQ(receive(port, 256, 2000).frame, kRequest);
}

TEST_F(SerialPortTest, ReplyTimeOuts) {
  const Bytes answer = read_answer(3, 40);
  const struct {
    const char* name;
    ReplyShape shape;
    std::size_t sent;      // bytes of the answer the meter sends
    std::size_t piece;     // in pieces of
    int pause_ms;          // this far apart
    int byte_timeout_ms;   // the line's setting
    std::size_t expected;  // bytes received
    long min_ms, max_ms;   // how long the receive took
  } cases[] = {
      {"nothing comes: the response time-out", {3, 40}, 0, 1, 0, 50, 0, 290, 2000},
      {"a reply cut short ends at the byte time-out", {3, 40}, 6, 6, 0, 50, 6, 45, 290},
      // The pieces come 200 ms apart: a busy machine that wakes the reader late still
      // finds the first piece alone.
      {"pauses longer than the byte time-out cut the reply", {3, 40}, 85, 40, 200, 50, 40, 45, 190},
      {"a longer byte time-out takes them", {3, 40}, 85, 40, 200, 500, 85, 390, 2000},
      {"a reply that does not fit its request ends at the silence",
       {4, 40},
       85,
       40,
       200,
       500,
       40,
       0,
       190},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialConfig cfg = config();
    cfg.byte_timeout_ms = c.byte_timeout_ms;
    SerialPort port(cfg);
    ASSERT_TRUE(port.open()) << port.last_error();
    Reply r;
    {
      ScriptedMeter meter(pty, Bytes(answer.begin(), answer.begin() + static_cast<long>(c.sent)),
                          c.piece, std::chrono::milliseconds(c.pause_ms));
      r = receive_reply(port, c.shape, 300);
    }
    EXPECT_EQ(r.link.status, c.expected == 0 ? LinkStatus::timed_out : LinkStatus::ok);
    EXPECT_EQ(r.frame, Bytes(answer.begin(), answer.begin() + static_cast<long>(c.expected)));
    EXPECT_GE(r.ms, c.min_ms);
    EXPECT_LT(r.ms, c.max_ms);
    port.discard_input();
  }
}

namespace {
StopSignal* g_signal_stop = nullptr;
void raise_stop(int) {
  g_signal_stop->raise();
}
}  // namespace

// A stop ends a response wait at once, raised by another thread or by a signal handler.
TEST_F(SerialPortTest, AStopEndsAResponseWaitAtOnce) {
  for (const bool from_handler : {false, true}) {
    SCOPED_TRACE(from_handler ? "signal handler" : "thread");
    StopSignal stop;
    g_signal_stop = &stop;
    struct sigaction sa {
    }, old{};
    sa.sa_handler = raise_stop;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    SerialPort port(config());
    port.watch_stop(&stop);
    ASSERT_TRUE(port.open()) << port.last_error();
    std::thread stopper([&stop, from_handler] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (from_handler) {
        kill(getpid(), SIGUSR1);
      } else {
        stop.raise();
      }
    });
    const Reply r = receive_reply(port, {3, 40}, 18000);
    stopper.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(r.link.status, LinkStatus::stopped);
    EXPECT_LT(r.ms, 1000);
    // Raised for good: every later wait ends at once too.
    EXPECT_EQ(receive(port, 256, 18000).result, -1);
    EXPECT_EQ(port.last_result().status, LinkStatus::stopped);
    EXPECT_FALSE(port.send(kRequest.data(), kRequest.size()));
    EXPECT_EQ(port.last_result().status, LinkStatus::stopped);
  }
}

// A send held up by a line that takes no more bytes ends at a stop, not at the write time-out.
TEST_F(SerialPortTest, AStopEndsASendThatCannotGoOut) {
  StopSignal stop;
  SerialPort port(config());
  port.watch_stop(&stop);
  ASSERT_TRUE(port.open()) << port.last_error();
  // Far more than the pseudo-terminal buffers while nobody reads the meter's end.
  const Bytes flood(1 << 20, 0x55);
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.raise();
  });
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(port.send(flood.data(), flood.size()));
  const long ms = ms_since(start);
  stopper.join();
  EXPECT_EQ(port.last_result().status, LinkStatus::stopped);
  EXPECT_LT(ms, 700);
}

// A second opener of the line is refused while the first holds it, and told who that is.
TEST_F(SerialPortTest, ALineInUseIsRefusedWithItsHolderNamed) {
  SerialPort first(config());
  ASSERT_TRUE(first.open()) << first.last_error();
  SerialPort second(config());
  EXPECT_FALSE(second.open());
  EXPECT_EQ(second.last_result().status, LinkStatus::busy);
  const std::string holder = pty.slave() + ": in use by process " + std::to_string(getpid()) + " (";
  EXPECT_EQ(second.last_error().rfind(holder, 0), 0u) << second.last_error();
  first.close();
  EXPECT_TRUE(second.open()) << second.last_error();
}

// A holder that took no lock (it may have set the terminal's exclusive mode, which keeps out
// all but root) is still found among the processes that have the device open.
TEST_F(SerialPortTest, AHolderWithoutALockIsFoundByItsOpenDevice) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY);
    const char c = fd >= 0 ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const std::string holder = describe_device_holder(pty.slave());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(holder.rfind("process " + std::to_string(child) + " (", 0), 0u) << holder;
  EXPECT_EQ(describe_device_holder(pty.slave()), "");
}

// A device that cannot take the kernel's RS-485 mode is refused, never used as RS-232.
TEST_F(SerialPortTest, RS485ModeRefusedByTheDeviceIsNamed) {
  SerialConfig cfg = config();
  cfg.rs485.enabled = true;
  SerialPort port(cfg);
  EXPECT_FALSE(port.open());
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(port.last_result().status, LinkStatus::refused);
  // A terminal refuses with ENOTTY; under an emulator the call may not exist at all.
  const int error = port.last_result().os_error;
  EXPECT_TRUE(error == ENOTTY || error == ENOSYS) << error;
  EXPECT_EQ(port.last_error(), pty.slave() + ": RS-485 mode refused: " + os_error_text(error));
  // Nothing of the refused open stays behind.
  SerialPort plain(config());
  EXPECT_TRUE(plain.open()) << plain.last_error();
}

// Every open resolves the configured path anew: a link that now points to another tty
// (a USB adapter back under another name) is followed.
TEST(SerialPortReopen, AReopenFollowsTheLinkToWhereItNowPoints) {
  ScratchDir dir;
  Pty first, second;
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string link = std::filesystem::current_path() / "meter";
  ASSERT_EQ(symlink(first.slave().c_str(), link.c_str()), 0);
  SerialPort port({link, 9600, 'N', 1});
  ASSERT_TRUE(port.open()) << port.last_error();
  EXPECT_EQ(port.device_path(), first.slave());
  std::uint8_t buf[16];
  first.close();
  EXPECT_EQ(port.receive_reply(buf, sizeof buf, {3, 1}, 2000).status, LinkStatus::vanished);
  port.close();
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(second.slave().c_str(), link.c_str()), 0);
  ASSERT_TRUE(port.open()) << port.last_error();
  EXPECT_EQ(port.device_path(), second.slave());
  ASSERT_TRUE(second.write(kAnswer));
  const LinkResult r = port.receive_reply(buf, sizeof buf, {3, 1}, 2000);
  EXPECT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(Bytes(buf, buf + r.length), kAnswer);
}
