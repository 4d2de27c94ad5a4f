// The service watchdog follows the lines: a line thread stuck in one step past its bound
// stops the keep-alive, whatever the main loop does; a line that waits is not stuck.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gateway_file.h"
#include "line_heartbeat.h"
#include "notify_socket.h"
#include "scratch_dir.h"
#include "service_notify.h"

namespace {

using std::chrono::milliseconds;

TEST(LineHeartbeat, StuckOnlyWhileOneStepOutlastsItsBound) {
  LineHeartbeat h(milliseconds(5000));
  const LineHeartbeat::Clock::time_point t0 = LineHeartbeat::Clock::now();
  EXPECT_TRUE(h.healthy(t0 + std::chrono::hours(1)));  // not started: nothing to wait for
  h.beat(t0);
  const struct {
    long at_ms;
    bool healthy;
  } kChecks[] = {{0, true}, {4999, true}, {5000, true}, {5001, false}, {60000, false}};
  for (const auto& c : kChecks) {
    SCOPED_TRACE(c.at_ms);
    EXPECT_EQ(h.healthy(t0 + milliseconds(c.at_ms)), c.healthy);
  }
  EXPECT_EQ(h.busy_for(t0 + milliseconds(6000)), milliseconds(6000));
  // A wait that a stop ends is no hang, however long the meter's interval.
  h.idle();
  EXPECT_TRUE(h.healthy(t0 + std::chrono::hours(1)));
  EXPECT_EQ(h.busy_for(t0 + std::chrono::hours(1)), milliseconds(0));
  // The next step's bound runs from its own beat.
  h.beat(t0 + milliseconds(60000));
  EXPECT_TRUE(h.healthy(t0 + milliseconds(64000)));
  EXPECT_FALSE(h.healthy(t0 + milliseconds(65001)));
}

TEST(LineHeartbeat, TheBoundAllowsTheLongestExchangeAndANetworkLinesConnect) {
  LineConfig fast;
  fast.baud = 115200;
  LineConfig slow;
  slow.baud = 1200;
  slow.turnaround_ms = 500;
  slow.byte_timeout_ms = 1000;
  LineConfig network;
  network.network.kind = LineKind::rtu_over_tcp;
  network.connect_timeout_ms = 60000;
  const struct {
    const char* what;
    const LineConfig* line;
    long meters_timeout_ms;
    long legit_ms;  // what one step may take with nothing wrong
  } kCases[] = {
      {"defaults at 115200 baud", &fast, 500, 2 + 500 + 50 + 2 * 256 * 11 * 1000 / 115200},
      // Two frames of 256 bytes at 11 bits take 4.7 s at 1200 baud.
      {"slow line", &slow, 500, 500 + 500 + 1000 + 2 * 256 * 11 * 1000 / 1200},
      {"a meter waits longer than its line", &fast, 20000, 20000 + 50 + 2 + 50},
      {"a network line's connect", &network, 500, 60000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const milliseconds bound = line_step_bound(*c.line, c.meters_timeout_ms);
    EXPECT_GT(bound, milliseconds(c.legit_ms));
    EXPECT_LT(bound, milliseconds(c.legit_ms + 15000));
  }
}

int count_of(const std::vector<std::string>& messages, const std::string& what) {
  int n = 0;
  for (const std::string& m : messages) n += m.find(what) != std::string::npos;
  return n;
}

// The service manager's variables, for the notifier's calls that read them.
struct ServiceEnvironment {
  ServiceEnvironment(const std::string& socket, const char* watchdog_usec) {
    ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
    ::setenv("WATCHDOG_USEC", watchdog_usec, 1);
  }
  ~ServiceEnvironment() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }
};

TEST(ServiceWatchdog, NoKeepAliveWhileALineIsStuckAndTheStatusNamesIt) {
  testing_support::ScratchDir dir;
  testing_support::NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  const ServiceEnvironment env(notify.path(), "2000");  // a ping due every millisecond
  ServiceNotifier service;
  service.ready();
  ASSERT_EQ(count_of(notify.read(2000, "WATCHDOG=1"), "WATCHDOG=1"), 1);

  const std::string stuck = "line a: one step has taken 9000 ms (at most 4000 ms expected)";
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(milliseconds(2));
    service.tick(stuck);
  }
  const std::vector<std::string> while_stuck = notify.read(300, "never");
  EXPECT_EQ(count_of(while_stuck, "WATCHDOG=1"), 0);
  EXPECT_EQ(count_of(while_stuck, "STATUS=" + stuck), 1);

  std::this_thread::sleep_for(milliseconds(2));
  service.tick();
  const std::vector<std::string> again = notify.read(2000, "WATCHDOG=1");
  EXPECT_EQ(count_of(again, "STATUS=polling"), 1);
  EXPECT_EQ(count_of(again, "WATCHDOG=1"), 1);
}

}  // namespace
