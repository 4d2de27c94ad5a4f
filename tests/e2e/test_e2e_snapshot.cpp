// The snapshot end to end: what the simulator serves over the pseudo-terminal reaches
// every one of the 98 members, and the mode-5 limits raise and clear on a ramp.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "scratch_dir.h"

namespace {

using e2e::HostResult;

// ASSERT guards what later lines index or rely on, while EXPECT and ADD_FAILURE let the loop go
// on, so one run lists each wrong member of both rounds.
TEST(E2eSnapshot, EveryMemberEqualsWhatTheSimulatorServedInEachRound) {
  testing_support::ScratchDir dir;
  const std::string scenario = e2e::write_json("scenario.json", e2e::distinct_scenario(2));
  const std::string settings = e2e::write_json("settings.json", e2e::bench_settings());
  const HostResult r = e2e::run_host(
      {"--simulate", "--scenario", scenario, "--settings", settings, "--json", "--rounds", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // gtest evaluates the streamed message only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(r.strays.empty()) << "not JSON on standard output: " << r.strays.front();
  const auto rounds = r.of_kind("round");
  ASSERT_EQ(rounds.size(), 2u) << r.out;
  for (int round = 1; round <= 2; ++round) {
    // Rounds count from 1 and the vector from 0, so round 2 is read from rounds[1]; the size check
    // above keeps the index in range.
    const Json::Value& snapshot = rounds[round - 1]["snapshot"];
    EXPECT_EQ(snapshot.size(), 98u);
    for (const std::string& wrong :
         e2e::snapshot_differences(snapshot, e2e::expected_snapshot(round))) {
      ADD_FAILURE() << "round " << round << ": " << wrong;
    }
  }
  EXPECT_EQ(rounds[1]["errors"].asInt(), 0);
  // The plug-in's own lines went to standard error.
  EXPECT_NE(r.err.find("rvSize is"), std::string::npos);
}

// The ramp walks through the band between the two limits in both directions. 246 is above 240 but
// not above 250, so nothing is raised; 253.5 raises in round 3. 245 is below 250 but still above
// 240, so the alarm stays; 236 clears it in round 5, and 228 changes nothing.
TEST(E2eSnapshot, ARampRaisesThenClearsTheLimitOnceEach) {
  testing_support::ScratchDir dir;
  Json::Value settings = e2e::bench_settings();
  settings["appSetting"]["b_mode"] = 5;
  Json::Value& limit = settings["thresholdSetting"]["ua"];
  limit["ID"] = "0418101";
  limit["SignalName"] = "A相电压";
  limit["UpValue"] = "250";
  limit["UpReconverValue"] = "240";
  limit["UpAlarmLevel"] = "2";
  Json::Value scenario;
  // One voltage is served per round, so the number of values has to match the six rounds asked for
  // below.
  for (double v : {221.0, 246.0, 253.5, 245.0, 236.0, 228.0}) {
    scenario["voltage"]["voltage_a"].append(v);
  }
  const HostResult r = e2e::run_host(
      {"--simulate", "--scenario", e2e::write_json("scenario.json", scenario), "--settings",
       e2e::write_json("settings.json", settings), "--json", "--rounds", "6"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.strays.empty());
  const auto alarms = r.of_kind("alarm");
  // Exactly two alarms also proves that 246 on the way up and 245 on the way down reported
  // nothing.
  ASSERT_EQ(alarms.size(), 2u) << r.out;
  struct Expected {
    int round;
    const char* state;
    const char* value;
    const char* text;
  };
  const Expected expected[] = {{3, "raised", "253.5", "当前值253.5高于阈值:250"},
                               {5, "cleared", "236", ""}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].state);
    EXPECT_EQ(alarms[i]["round"].asInt(), expected[i].round);
    EXPECT_EQ(alarms[i]["state"].asString(), expected[i].state);
    // The expected id is the ID set above, 0418101, followed by 001.
    EXPECT_EQ(alarms[i]["alarm_id"].asString(), "0418101001");
    EXPECT_EQ(alarms[i]["signal"].asString(), "A相电压");
    EXPECT_EQ(alarms[i]["level"].asInt(), 2);
    EXPECT_EQ(alarms[i]["value"].asString(), expected[i].value);
    EXPECT_EQ(alarms[i]["text"].asString(), expected[i].text);
  }
}

}  // namespace
