// The host as a systemd service (Type=notify): it says READY once its lines run, keeps the
// watchdog fed at half its interval, and says STOPPING on SIGTERM before it ends cleanly.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "scratch_dir.h"

namespace {

// The notification socket systemd would hold, as a datagram socket of the test's own.
class NotifySocket {
 public:
  NotifySocket() {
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
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      got.emplace_back(buf, static_cast<std::size_t>(n));
      if (got.back().find(until) != std::string::npos) break;
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

int count_of(const std::vector<std::string>& messages, const std::string& what) {
  int n = 0;
  for (const std::string& m : messages) n += m.find(what) != std::string::npos;
  return n;
}

TEST(E2eService, ReadyThenTheWatchdogThenStoppingOnSigterm) {
  testing_support::ScratchDir dir;
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "400000", 1);  // a ping at least every 200 ms
  e2e::HostProcess host({"--simulate", "--json", "--history", "h.db", "--settings",
                         e2e::write_json("settings.json", e2e::bench_settings())});
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  const std::vector<std::string> start = notify.read(15000, "READY=1");
  ASSERT_EQ(count_of(start, "READY=1"), 1);
  const std::vector<std::string> running = notify.read(1500, "never");
  EXPECT_GE(count_of(running, "WATCHDOG=1"), 4);
  ASSERT_TRUE(host.wait_for([](const Json::Value& e) { return e["event"] == "round"; }, 10000));
  host.send(SIGTERM);
  const std::vector<std::string> end = notify.read(5000, "STOPPING=1");
  EXPECT_EQ(count_of(end, "STOPPING=1"), 1);
  const e2e::HostResult r = host.finish(10000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  // Every completed round is in the history at the end.
  const e2e::HostResult dump = e2e::run_host({"--history", "h.db", "--dump-history", "--json"});
  EXPECT_EQ(dump.of_kind("history").size(), r.of_kind("round").size());
}

}  // namespace
