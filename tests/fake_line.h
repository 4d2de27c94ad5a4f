#pragma once
// A fake serial line over a pseudo-terminal pair: the port under test opens the slave end as
// its device, the test plays the meter on the master end, by hand or from a script of
// pieces with pauses (an adapter that hands bytes over in bursts, a meter pausing inside a
// reply) played on a thread of its own.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class Pty {
 public:
  using Bytes = std::vector<std::uint8_t>;

  Pty() {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    // Not inherited: a host started by the test must not keep the meter's end open.
    if (fd_ < 0 || fcntl(fd_, F_SETFD, FD_CLOEXEC) != 0) return;
    if (grantpt(fd_) != 0 || unlockpt(fd_) != 0) return;
    const char* name = ptsname(fd_);
    if (name != nullptr) slave_ = name;
  }
  ~Pty() { close(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return fd_ >= 0 && !slave_.empty(); }
  const std::string& slave() const { return slave_; }
  int fd() const { return fd_; }
  // The meter's end goes away, and with it the slave's device node.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The line hangs up for every holder of the slave; its device node stays. Needs the
  // privilege of a virtual hang-up (root).
  bool hang_up() const {
    const int fd = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ioctl(fd, TIOCVHANGUP) == 0;
    ::close(fd);
    return done;
  }
  bool write(const Bytes& bytes) const {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Reads what arrives until `n` bytes are in or a second has passed.
  Bytes read(std::size_t n) const {
    Bytes got;
    const auto start = std::chrono::steady_clock::now();
    while (got.size() < n && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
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

// Plays `bytes` on the master end in pieces of `piece` bytes, `pause` apart; joined on
// destruction.
class ScriptedMeter {
 public:
  ScriptedMeter(const Pty& pty, Pty::Bytes bytes, std::size_t piece,
                std::chrono::milliseconds pause)
      : thread_([&pty, bytes = std::move(bytes), piece, pause] {
          for (std::size_t at = 0; at < bytes.size(); at += piece) {
            if (at > 0) std::this_thread::sleep_for(pause);
            const std::size_t n = std::min(piece, bytes.size() - at);
            pty.write(Pty::Bytes(bytes.begin() + static_cast<long>(at),
                                 bytes.begin() + static_cast<long>(at + n)));
          }
        }) {}
  ~ScriptedMeter() { thread_.join(); }
  ScriptedMeter(const ScriptedMeter&) = delete;
  ScriptedMeter& operator=(const ScriptedMeter&) = delete;

 private:
  std::thread thread_;
};

}  // namespace testing_support
