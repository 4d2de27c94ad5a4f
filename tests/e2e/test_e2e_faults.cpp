// A disturbed line end to end: a lost, corrupted, refused, cut or late response never
// ends the host, is counted, and the device is aligned again by the next round start.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e_support.h"
#include "scratch_dir.h"

namespace {

struct FaultCase {
  const char* name;
  const char* kind;
  int retries;
  bool round_survives;  // the retry (or patience) saves round 2
  const char* reason;   // of the first failed exchange; nullptr: none expected
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class E2eFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(E2eFaults, TheRoundsAfterTheFaultCarryTheirOwnValues) {
  const FaultCase& c = GetParam();
  testing_support::ScratchDir dir;
  // Every value changes from round to round: a block taken for its neighbour shows.
  Json::Value scenario = e2e::distinct_scenario(4);
  Json::Value& fault = scenario["faults"][0];
  fault["kind"] = c.kind;
  fault["round"] = 2;
  fault["start"] = 4080;  // read 3: circuit 3
  fault["delay_ms"] = 150;
  const e2e::HostResult r =
      e2e::run_host({"--simulate", "--json", "--rounds", "3", "--scenario",
                     e2e::write_json("scenario.json", scenario), "--settings",
                     e2e::write_json("settings.json", e2e::bench_settings(c.retries))});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.strays.empty());

  const auto errors = r.of_kind("error");
  const auto failed = r.of_kind("round_failed");
  if (c.reason == nullptr) {
    EXPECT_TRUE(errors.empty()) << r.out;
  } else {
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_EQ(errors[0]["round"].asInt(), 2);
    EXPECT_EQ(errors[0]["read"].asInt(), 3);
    EXPECT_EQ(errors[0]["reason"].asString().rfind(c.reason, 0), 0u)
        << errors[0]["reason"].asString();
  }
  // Round numbers are the simulator's too: each starts at register 4000.
  std::vector<int> expected_rounds = {1, 2, 3};
  if (!c.round_survives) {
    ASSERT_EQ(failed.size(), 1u) << r.out;
    EXPECT_EQ(failed[0]["round"].asInt(), 2);
    EXPECT_EQ(failed[0]["read"].asInt(), 3);
    expected_rounds = {1, 3, 4};
  } else {
    EXPECT_TRUE(failed.empty()) << r.out;
  }
  const auto rounds = r.of_kind("round");
  ASSERT_EQ(rounds.size(), 3u) << r.out;
  for (std::size_t i = 0; i < 3; ++i) {
    const int round = expected_rounds[i];
    EXPECT_EQ(rounds[i]["round"].asInt(), round);
    for (const std::string& wrong :
         e2e::snapshot_differences(rounds[i]["snapshot"], e2e::expected_snapshot(round))) {
      ADD_FAILURE() << "round " << round << ": " << wrong;
    }
  }
}

const FaultCase kFaultCases[] = {
    {"DropGivesUpTheRound", "drop", 0, false, "no response"},
    {"BadCrcGivesUpTheRound", "bad_crc", 0, false, "CRC mismatch"},
    {"ExceptionGivesUpTheRound", "exception", 0, false, "exception response (code 4)"},
    {"ShortResponseGivesUpTheRound", "short", 0, false, "CRC mismatch"},
    {"DropIsRetried", "drop", 1, true, "no response"},
    {"ExceptionIsRetried", "exception", 1, true, "exception response (code 4)"},
    {"LateButInTimeIsTaken", "delay", 0, true, nullptr},
};

TEST(E2eSilentMeter, EachRoundIsGivenUpInBoundedTimeAndTheHostStillStops) {
  testing_support::ScratchDir dir;
  Json::Value scenario;
  scenario["faults"][0]["kind"] = "drop";
  scenario["faults"][0]["times"] = 0;  // every request
  e2e::HostProcess host({"--simulate", "--json", "--rounds", "1", "--scenario",
                         e2e::write_json("scenario.json", scenario), "--settings",
                         e2e::write_json("settings.json", e2e::bench_settings(1))});
  // Two tries of read 1 at 400 ms each, then the next round a second later.
  ASSERT_TRUE(host.wait_for(
      [](const Json::Value& e) { return e["round"] == 2 && e["event"] == "round_failed"; }, 15000));
  host.send(SIGTERM);
  const e2e::HostResult r = host.finish(5000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.of_kind("round").empty());
  const auto failed = r.of_kind("round_failed");
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ(failed[0]["read"].asInt(), 1);
  EXPECT_EQ(failed[0]["reason"].asString(), "no response");
  EXPECT_EQ(failed[1]["errors"].asInt(), 4);
}

TEST(E2eSilentMeter, AScriptedRunGivesUpAfterItsFailedRoundsInARow) {
  testing_support::ScratchDir dir;
  Json::Value scenario;
  scenario["faults"][0]["kind"] = "drop";
  scenario["faults"][0]["times"] = 0;  // every request
  e2e::HostProcess host({"--simulate", "--json", "--rounds", "1", "--max-failures", "2",
                         "--scenario", e2e::write_json("scenario.json", scenario), "--settings",
                         e2e::write_json("settings.json", e2e::bench_settings(1))});
  const e2e::HostResult r = host.finish(20000);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.of_kind("round").empty());
  EXPECT_EQ(r.of_kind("round_failed").size(), 2u);
  // Why it gave up is an event of its own, the last round's reason in it.
  const auto gave_up = r.of_kind("gave_up");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0]["failures"].asInt(), 2);
  EXPECT_EQ(gave_up[0]["reason"].asString(), "2 failed rounds in a row, the last: no response");
  EXPECT_EQ(gave_up[0]["data_id"].asUInt(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, E2eFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
