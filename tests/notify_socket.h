/*
 * Binds a Unix datagram socket in the current directory and collects what is sent to it, so a test
 * checks ok(), hands path() to the sender and then reads the messages back.
 */
#pragma once
// The notification socket systemd would hold, as a datagram socket of the test's own.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class NotifySocket {
 public:
  NotifySocket() {
    // The socket file is not removed afterwards and bind fails on an existing one, so each
    // instance needs a fresh current directory.
    path_ = (std::filesystem::current_path() / "notify.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // The messages that arrive within `ms`, up to one containing `until`.
  std::vector<std::string> read(int ms, const std::string& until) {
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting in 50 ms slices lets the deadline be checked again, so a silent sender delays the
      // return by about one slice at most.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      got.emplace_back(buf, static_cast<std::size_t>(n));
      // The matching message is kept, and later ones stay queued for the next read.
      if (got.back().find(until) != std::string::npos) break;
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace testing_support
