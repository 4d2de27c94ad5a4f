// How a run ends when its surroundings go: the reader of its output, its terminal, its
// simulator. Each ends the host by itself, cleanly, and says so in its exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e_support.h"
#include "scratch_dir.h"

namespace {

bool is_round(const Json::Value& e) {
  return e["event"] == "round";
}

// `--simulate | head -n 1` once ran for ever, and with --rounds exited 0 having lost its
// output.
TEST(E2eRunEnd, AClosedOutputEndsTheRunWithStatusOne) {
  testing_support::ScratchDir dir;
  const std::string settings = e2e::write_json("settings.json", e2e::bench_settings());
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"--simulate", "--rounds", "3", "--settings", settings};
    if (json) args.push_back("--json");
    e2e::HostProcess host(args);
    host.close_output();
    const e2e::HostResult r = host.finish(15000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("qm412c-host: standard output: Broken pipe"), std::string::npos) << r.err;
  }
}

// A hang-up once killed the host (status 129) without its --export.
TEST(E2eRunEnd, AHangUpIsAStop) {
  testing_support::ScratchDir dir;
  e2e::HostProcess host({"--simulate", "--json", "--export", "--settings",
                         e2e::write_json("settings.json", e2e::bench_settings())});
  ASSERT_TRUE(host.wait_for(is_round, 15000));
  host.send(SIGHUP);
  const e2e::HostResult r = host.finish(10000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.of_kind("export").size(), 1u) << r.out;
}

// Polling the dead pseudo-terminal of a lost simulator once went on for ever.
TEST(E2eRunEnd, ASimulatorThatDiesEndsTheRunWithStatusOne) {
  testing_support::ScratchDir dir;
  e2e::HostProcess host({"--simulate", "--json", "--settings",
                         e2e::write_json("settings.json", e2e::bench_settings())});
  ASSERT_TRUE(host.wait_for(is_round, 15000));
  const std::vector<pid_t> simulator = host.children();
  ASSERT_EQ(simulator.size(), 1u);
  ::kill(simulator[0], SIGKILL);
  const e2e::HostResult r = host.finish(10000);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("simulator ended (killed by signal 9)"), std::string::npos) << r.err;
}

}  // namespace
