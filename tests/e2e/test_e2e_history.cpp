// History end to end: records stored in SQLite survive the host, the newest comes back
// before the first poll, and an interrupted host stops cleanly with its history written.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>

#include "e2e_support.h"
#include "scratch_dir.h"

namespace {

// `extra` is the value for --rounds. Left empty, the option is omitted, which the interrupt test
// relies on: its host ends by a signal, not by a count.
std::vector<std::string> host_args(const std::string& scenario, const std::string& extra = "") {
  std::vector<std::string> args = {"--simulate", "--json", "--history",  "history.db",
                                   "--scenario", scenario, "--settings", "settings.json"};
  if (!extra.empty()) args.insert(args.end(), {"--rounds", extra});
  return args;
}

// `offset` counts bytes, two hex digits each: offset 324 reads digits 648 to 655. The four bytes
// keep their order, so the float is read in this machine's byte order. A record that is too short
// makes substr or stoi throw, which fails the test.
float record_float(const std::string& hex, std::size_t offset) {
  unsigned char bytes[4];
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * (offset + i), 2), nullptr, 16));
  }
  float f;
  std::memcpy(&f, bytes, sizeof f);
  return f;
}

TEST(E2eHistory, ARestartRestoresTheLastRecordBeforeTheFirstPoll) {
  testing_support::ScratchDir dir;
  e2e::write_json("settings.json", e2e::bench_settings());
  e2e::write_json("first.json", e2e::distinct_scenario(2));
  Json::Value second;
  // Phase A alone is set, and the round below must show phase B as 0, so that a value carried over
  // from the restored record would be noticed.
  second["voltage"]["voltage_a"] = 240.5;
  e2e::write_json("second.json", second);

  const e2e::HostResult first = e2e::run_host(host_args("first.json", "2"));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.of_kind("restored").empty());

  const e2e::HostResult again = e2e::run_host(host_args("second.json", "1"));
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_GE(again.events.size(), 2u) << again.out;
  ASSERT_EQ(again.events[0]["event"].asString(), "restored") << again.out;
  EXPECT_TRUE(
      e2e::snapshot_differences(again.events[0]["snapshot"], e2e::expected_snapshot(2)).empty());
  const auto rounds = again.of_kind("round");
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(rounds[0]["snapshot"]["A相电压"].asDouble(), 240.5);
  EXPECT_EQ(rounds[0]["snapshot"]["B相电压"].asDouble(), 0.0);

  const e2e::HostResult dump =
      e2e::run_host({"--history", "history.db", "--dump-history", "--json"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  const auto rows = dump.of_kind("history");
  // Two rounds, then one: the restore itself is not stored again.
  ASSERT_EQ(rows.size(), 3u) << dump.out;
  for (const Json::Value& row : rows) {
    EXPECT_EQ(row["data_id"].asUInt(), 1u);
    EXPECT_EQ(row["kind"].asInt(), 5156);
    EXPECT_EQ(row["bytes"].asInt(), 373);
  }
  // Rows come oldest first: rows[2] is the restarted host's round, rows[1] the first host's last.
  // 240.5 has an exact float form; the other expected value is a double and is narrowed to match
  // the 32 bits read.
  EXPECT_EQ(record_float(rows[2]["record"].asString(), 324), 240.5f);
  EXPECT_EQ(record_float(rows[1]["record"].asString(), 324),
            static_cast<float>(e2e::expected_snapshot(2)["A相电压"].asDouble()));
}

TEST(E2eHistory, AnInterruptStopsCleanlyWithEveryRoundStored) {
  testing_support::ScratchDir dir;
  e2e::write_json("settings.json", e2e::bench_settings());
  e2e::write_json("scenario.json", e2e::distinct_scenario(1));
  // Both signals run against the same history.db, so the rows of the two hosts add up in the final
  // count.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    e2e::HostProcess host(host_args("scenario.json"));
    ASSERT_TRUE(host.wait_for(
        [](const Json::Value& e) { return e["event"] == "round" && e["round"] == 2; }, 20000));
    host.send(sig);
    const e2e::HostResult r = host.finish(5000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.strays.empty());
  }
  const e2e::HostResult dump = e2e::run_host({"--history", "history.db", "--dump-history"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // At least the two rounds each host reported; one more may have completed meanwhile.
  const auto lines = std::count(dump.out.begin(), dump.out.end(), '\n');
  // Two hosts with two rounds each give 4 lines; one further round each gives 6.
  EXPECT_GE(lines, 4);
  EXPECT_LE(lines, 6);
}

}  // namespace
