// Register writes end to end: the control thread asks, the line thread sends between two
// rounds, the outcome comes back through the default command, and polling goes on.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "scratch_dir.h"

namespace {

TEST(E2eWrites, EachWriteReportsWhatTheMeterAnsweredAndPollingResumes) {
  testing_support::ScratchDir dir;
  struct Case {
    const char* write;
    int start;  // where the simulator disturbs the reply; -1 none
    const char* fault;
    int command;
    const char* outcome;
  };
  const Case cases[] = {
      {"4200=7", -1, nullptr, 206, "confirmed"},
      {"4201=1,2,3", -1, nullptr, 210, "confirmed"},
      {"4210=9", 4210, "mismatch", 206, "not confirmed"},
      {"4212=1,2", 4212, "mismatch", 210, "not confirmed"},
      {"4220=5", 4220, "drop", 206, "no answer"},
      {"4230=5", 4230, "exception", 206, "no answer"},
      {"5000=1", -1, nullptr, 206, "no answer"},      // outside the meter's registers
      {"5001=1", 5001, "bad_crc", 206, "no answer"},  // that exception reply corrupted
  };
  Json::Value scenario = e2e::distinct_scenario(3);
  std::vector<std::string> args = {"--simulate", "--json", "--rounds", "3"};
  for (const Case& c : cases) {
    args.insert(args.end(), {"--write", c.write});
    if (c.fault == nullptr) continue;
    Json::Value f;
    f["kind"] = c.fault;
    f["start"] = c.start;
    scenario["faults"].append(f);
  }
  args.insert(args.end(), {"--scenario", e2e::write_json("scenario.json", scenario), "--settings",
                           e2e::write_json("settings.json", e2e::bench_settings())});
  const e2e::HostResult r = e2e::run_host(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.strays.empty());
  const auto writes = r.of_kind("write");
  ASSERT_EQ(writes.size(), std::size(cases)) << r.out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].write);
    EXPECT_EQ(writes[i]["command"].asInt(), cases[i].command);
    EXPECT_EQ(writes[i]["outcome"].asString(), cases[i].outcome);
  }
  EXPECT_EQ(writes[5]["reply"].asString(), "exception (code 4)");
  EXPECT_EQ(writes[6]["reply"].asString(), "exception (code 2)");
  EXPECT_EQ(writes[7]["reply"].asString(), "CRC mismatch");
  // Every write went out after round 1, and the rounds after them are whole again.
  std::size_t first_write = 0;
  while (first_write < r.events.size() && r.events[first_write]["event"] != "write") {
    ++first_write;
  }
  ASSERT_GT(first_write, 0u);
  const auto rounds = r.of_kind("round");
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(r.events[first_write - 1]["event"].asString(), "round");
  EXPECT_EQ(r.events[first_write - 1]["round"].asInt(), 1);
  EXPECT_TRUE(e2e::snapshot_differences(rounds[2]["snapshot"], e2e::expected_snapshot(3)).empty());
  EXPECT_TRUE(r.of_kind("round_failed").empty());
}

// A leading zero is a decimal digit: 010 is ten, never octal eight.
TEST(E2eWrites, NumbersAreDecimalUnlessMarkedHex) {
  testing_support::ScratchDir dir;
  const e2e::HostResult r = e2e::run_host(
      {"--simulate", "--json", "--rounds", "1", "--write", "04200=010", "--write",
       "0x1068=0x0A,011", "--settings", e2e::write_json("settings.json", e2e::bench_settings())});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto writes = r.of_kind("write");
  ASSERT_EQ(writes.size(), 2u) << r.out;
  for (const Json::Value& w : writes) EXPECT_EQ(w["address"].asInt(), 4200);
  ASSERT_EQ(writes[0]["values"].size(), 1u);
  EXPECT_EQ(writes[0]["values"][0].asInt(), 10);
  ASSERT_EQ(writes[1]["values"].size(), 2u);
  EXPECT_EQ(writes[1]["values"][0].asInt(), 10);
  EXPECT_EQ(writes[1]["values"][1].asInt(), 11);
  for (const Json::Value& w : writes) EXPECT_EQ(w["outcome"].asString(), "confirmed");
}

}  // namespace
