// The host on a real serial line (a pseudo-terminal whose meter end the test holds): a stop
// during a long response wait, and a line that another program holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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

// Sends `sig` and waits for the host's end: the milliseconds it took, and its result.
long stop_host(e2e::HostProcess& host, int sig, e2e::HostResult* result) {
  const Clock::time_point start = Clock::now();
  host.send(sig);
  *result = host.finish(5000);
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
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
    e2e::HostResult r;
    EXPECT_LT(stop_host(host, sig, &r), 1500);
    EXPECT_EQ(r.status, 0) << r.err;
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

// A simulator that takes its time to start: a stop in that wait ends the host at once too.
TEST(E2eLine, AStopWhileTheSimulatorStartsEndsTheHostAtOnce) {
  testing_support::ScratchDir dir;
  const std::string slow = std::filesystem::current_path() / "slow-sim";
  e2e::write_file(slow, "#!/bin/sh\nexec sleep 30\n");
  ASSERT_EQ(::chmod(slow.c_str(), 0755), 0);
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    e2e::HostProcess host({"--simulate", "--simulator", slow});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    e2e::HostResult r;
    EXPECT_LT(stop_host(host, sig, &r), 1500);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// Replies that arrive in pieces, as through a USB adapter or from a meter that pauses inside
// them, are read whole: every round completes without a failed exchange.
TEST(E2eLine, RepliesInPiecesAreReadWhole) {
  testing_support::ScratchDir dir;
  const std::string settings = e2e::write_json("settings.json", e2e::bench_settings(0));
  Json::Value pausing;
  pausing["faults"][0]["kind"] = "pause";
  pausing["faults"][0]["delay_ms"] = 12;
  pausing["faults"][0]["times"] = 0;
  const struct {
    const char* name;
    std::vector<std::string> sim_args;
    Json::Value scenario;
  } cases[] = {
      {"an adapter handing bytes over every 16 ms", {"--burst-ms", "16"}, Json::Value()},
      {"a meter pausing 12 ms inside every reply", {"--pace", "byte"}, pausing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = std::filesystem::current_path() / "meter";
    std::vector<std::string> args = c.sim_args;
    args.insert(args.end(), {"--link", link});
    if (!c.scenario.isNull()) {
      args.insert(args.end(), {"--scenario", e2e::write_json("scenario.json", c.scenario)});
    }
    e2e::HostProcess sim(args, QM412C_SIM_PATH);
    for (int i = 0; i < 500 && !std::filesystem::exists(link); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(link));
    const e2e::HostResult r =
        e2e::run_host({"--json", "--port", link, "--rounds", "3", "--settings", settings});
    sim.send(SIGTERM);
    sim.finish(5000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.of_kind("round").size(), 3u);
    EXPECT_TRUE(r.of_kind("error").empty()) << r.out;
  }
}

// The meter's end of the line goes away: the failed exchanges say how, in the system's words.
TEST(E2eLine, ALostLineIsReportedWithTheSystemsWords) {
  testing_support::ScratchDir dir;
  testing_support::Pty meter;
  ASSERT_TRUE(meter.ok());
  // The host reaches the meter through a link of the test's own: it goes with the meter, so
  // that the host's reopening never lands on a pseudo-terminal that another test was given
  // the same number for meanwhile.
  const std::string path = std::filesystem::current_path() / "meter";
  ASSERT_EQ(::symlink(meter.slave().c_str(), path.c_str()), 0);
  e2e::HostProcess host({"--json", "--port", path, "--settings",
                         e2e::write_json("settings.json", e2e::bench_settings(0))});
  ASSERT_EQ(meter.read(8).size(), 8u);
  ::unlink(path.c_str());
  meter.close();
  std::string reason;
  ASSERT_TRUE(host.wait_for(
      [&reason](const Json::Value& e) {
        reason = e["reason"].asString();
        return e["event"] == "error" && reason != "no response";
      },
      5000));
  EXPECT_EQ(reason.rfind("device vanished: " + path + ": ", 0), 0u) << reason;
  e2e::HostResult r;
  EXPECT_LT(stop_host(host, SIGTERM, &r), 1500);
}
