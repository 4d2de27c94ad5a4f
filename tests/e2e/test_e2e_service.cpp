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
#include "notify_socket.h"
#include "scratch_dir.h"

namespace {

int count_of(const std::vector<std::string>& messages, const std::string& what) {
  int n = 0;
  for (const std::string& m : messages) n += m.find(what) != std::string::npos;
  return n;
}

TEST(E2eService, ReadyThenTheWatchdogThenStoppingOnSigterm) {
  testing_support::ScratchDir dir;
  testing_support::NotifySocket notify;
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
