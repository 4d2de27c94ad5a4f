// The service watchdog follows the lines: a line thread stuck in one step past its bound
// stops the keep-alive, whatever the main loop does; a line that waits is not stuck.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
