// The host on a real serial line (a pseudo-terminal whose meter end the test holds): a stop
// during a long response wait, and a line that another program holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "e2e_support.h"
#include "fake_line.h"
#include "scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// A meter that never answers, waited for up to 20 s a request.
std::string patient_settings() {
  Json::Value s = e2e::bench_settings(0);
  s["modbus"]["response_timeout_ms"] = 20000;
  return e2e::write_json("settings.json", s);
}

}  // namespace

TEST(E2eLine, AStopDuringAResponseWaitEndsTheHostAtOnce) {
  testing_support::ScratchDir dir;
  const std::string settings = patient_settings();
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testing_support::Pty meter;
    ASSERT_TRUE(meter.ok());
    e2e::HostProcess host({"--json", "--port", meter.slave(), "--settings", settings});
    // The round's first request is out: the host now waits for its answer.
    ASSERT_EQ(meter.read(8).size(), 8u);
    const Clock::time_point start = Clock::now();
    host.send(sig);
    const e2e::HostResult r = host.finish(5000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(ms, 1500);
  }
}

TEST(E2eLine, ALineHeldByAnotherHostIsRefusedWithTheHolderNamed) {
  testing_support::ScratchDir dir;
  const std::string settings = patient_settings();
  testing_support::Pty meter;
  ASSERT_TRUE(meter.ok());
  e2e::HostProcess first({"--json", "--port", meter.slave(), "--settings", settings});
  ASSERT_EQ(meter.read(8).size(), 8u);
  const e2e::HostResult second =
      e2e::run_host({"--json", "--port", meter.slave(), "--settings", settings});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("line: " + meter.slave() + ": in use by process "), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("(qm412c-host)"), std::string::npos) << second.err;
  first.send(SIGTERM);
  EXPECT_EQ(first.finish(5000).status, 0);
}
