// The gateway file end to end, on simulated lines paced at their baud: several meters on
// one line each get their own values, a dead meter does not hold back the others, a meter
// comes back from its back-off, a line that vanishes comes back and polling resumes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>

#include "e2e_support.h"
#include "scratch_dir.h"

namespace {

constexpr int kBaud = 38400;

struct Meter {
  unsigned data_id;
  int slave;
  Json::Value scenario;  // null: none
};

// A gateway file of one line with `meters`, each in mode 3 (no rules) polled back to back.
std::string gateway_file(const std::vector<Meter>& meters, int response_timeout_ms = 300,
                         int retries = 1) {
  Json::Value line;
  line["name"] = "bus";
  line["device"] = "/dev/ttyS9";
  line["baud"] = kBaud;
  line["response_timeout_ms"] = response_timeout_ms;
  line["retries"] = retries;
  for (const Meter& m : meters) {
    Json::Value meter;
    meter["data_id"] = m.data_id;
    meter["slave"] = m.slave;
    meter["interval_ms"] = 0;
    meter["settings"]["appSetting"]["b_mode"] = 3;
    if (!m.scenario.isNull()) {
      meter["scenario"] =
          e2e::write_json("meter" + std::to_string(m.data_id) + ".json", m.scenario);
    }
    line["meters"].append(meter);
  }
  Json::Value g;
  g["lines"].append(line);
  return e2e::write_json("gateway.json", g);
}

std::map<unsigned, std::vector<Json::Value>> by_meter(const std::vector<Json::Value>& events) {
  std::map<unsigned, std::vector<Json::Value>> out;
  for (const Json::Value& e : events) out[e["data_id"].asUInt()].push_back(e);
  return out;
}

Json::Value silent(int from, int until) {
  Json::Value f;
  f["kind"] = "silent";
  if (from > 0) f["round"] = from;
  if (until > 0) f["until_round"] = until;
  return f;
}

TEST(E2eGateway, ThreeMetersOnOneLineEachGetTheirOwnValues) {
  testing_support::ScratchDir dir;
  const std::string file = gateway_file({{11, 1, e2e::distinct_scenario(3, 1)},
                                         {12, 2, e2e::distinct_scenario(3, 2)},
                                         {13, 7, e2e::distinct_scenario(3, 3)}});
  const e2e::HostResult r =
      e2e::run_host({"--gateway", file, "--simulate", "--json", "--rounds", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.strays.empty());
  const auto rounds = by_meter(r.of_kind("round"));
  ASSERT_EQ(rounds.size(), 3u);
  int meter = 0;
  for (const unsigned id : {11u, 12u, 13u}) {
    ++meter;
    SCOPED_TRACE(id);
    const auto& mine = rounds.at(id);
    ASSERT_EQ(mine.size(), 3u);
    for (int round = 1; round <= 3; ++round) {
      const Json::Value& e = mine[round - 1];
      EXPECT_EQ(e["line"].asString(), "bus");
      EXPECT_EQ(e["round"].asInt(), round);
      EXPECT_EQ(e["state"].asString(), "online");
      for (const std::string& wrong :
           e2e::snapshot_differences(e["snapshot"], e2e::expected_snapshot(round, meter))) {
        ADD_FAILURE() << "round " << round << ": " << wrong;
      }
    }
  }
  EXPECT_TRUE(r.of_kind("round_failed").empty());
  // Meters take turns: the rounds of the line go 11, 12, 13, 11, ...
  const auto all = r.of_kind("round");
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]["data_id"].asUInt(), 11 + i % 3) << i;
  }
}

// Rounds completed by meters 1 and 2 within `seconds`, with or without a dead meter 3.
std::map<unsigned, int> rounds_within(bool with_dead_meter, int seconds) {
  std::vector<Meter> meters = {{1, 1, Json::Value()}, {2, 2, Json::Value()}};
  Json::Value dead;
  dead["faults"].append(silent(0, 0));
  if (with_dead_meter) meters.push_back({3, 3, dead});
  // One try of 100 ms per request: what a dead meter costs each of its probes.
  e2e::HostProcess host({"--gateway", gateway_file(meters, 100, 0), "--simulate", "--json"});
  EXPECT_TRUE(host.wait_for([](const Json::Value& e) { return e["event"] == "round"; }, 15000));
  // Reading all the while: a full pipe would hold the host's output, and so its line.
  host.wait_for([](const Json::Value&) { return false; }, seconds * 1000);
  host.send(SIGTERM);
  const e2e::HostResult r = host.finish(10000);
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<unsigned, int> n;
  for (const Json::Value& e : r.of_kind("round")) ++n[e["data_id"].asUInt()];
  if (with_dead_meter) {
    EXPECT_EQ(n.count(3), 0u);
    const auto states = by_meter(r.of_kind("state"));
    EXPECT_FALSE(states.count(3) == 0);
  }
  return n;
}

TEST(E2eGateway, ADeadMeterDoesNotHoldBackTheOthers) {
  testing_support::ScratchDir dir;
  const std::map<unsigned, int> alone = rounds_within(false, 12);
  const std::map<unsigned, int> beside_dead = rounds_within(true, 12);
  for (const unsigned id : {1u, 2u}) {
    SCOPED_TRACE(id);
    ASSERT_GT(alone.at(id), 10);
    EXPECT_GE(beside_dead.at(id), 0.9 * alone.at(id))
        << beside_dead.at(id) << " rounds beside a dead meter, " << alone.at(id) << " without";
  }
}

TEST(E2eGateway, AMeterComesBackFromBackoff) {
  testing_support::ScratchDir dir;
  Json::Value flaky = e2e::distinct_scenario(8, 2);
  flaky["faults"].append(silent(2, 4));  // its rounds 2 to 4 unanswered
  const std::string file =
      gateway_file({{1, 1, e2e::distinct_scenario(30, 1)}, {2, 2, flaky}}, 100, 0);
  e2e::HostProcess host({"--gateway", file, "--simulate", "--json"});
  const auto back_online = [](const Json::Value& e) {
    return e["event"] == "state" && e["data_id"] == 2 && e["state"] == "online";
  };
  ASSERT_TRUE(host.wait_for(back_online, 20000));
  ASSERT_TRUE(host.wait_for(
      [](const Json::Value& e) { return e["event"] == "round" && e["data_id"] == 2; }, 5000));
  host.send(SIGTERM);
  const e2e::HostResult r = host.finish(10000);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto states = by_meter(r.of_kind("state"))[2];
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["state"].asString(), "backoff");
  EXPECT_EQ(states[0]["failures"].asInt(), 3);
  EXPECT_EQ(states[0]["backoff_ms"].asInt(), 2000);
  EXPECT_EQ(states[1]["state"].asString(), "online");
  EXPECT_EQ(states[1]["previous"].asString(), "backoff");
  // Its values are those of the round that answered, never an older round's as new.
  const auto rounds = by_meter(r.of_kind("round"))[2];
  ASSERT_GE(rounds.size(), 2u);
  EXPECT_EQ(rounds[0]["round"].asInt(), 1);
  EXPECT_EQ(rounds[1]["round"].asInt(), 5);
  EXPECT_TRUE(
      e2e::snapshot_differences(rounds[1]["snapshot"], e2e::expected_snapshot(5, 2)).empty());
  // The other meter kept its turns meanwhile.
  EXPECT_GT(by_meter(r.of_kind("round"))[1].size(), 10u);
}

TEST(E2eGateway, ALineThatVanishesComesBackAndEveryRoundIsInHistory) {
  testing_support::ScratchDir dir;
  Json::Value first = e2e::distinct_scenario(12, 1);
  Json::Value vanish;
  vanish["kind"] = "vanish";
  vanish["round"] = 3;
  vanish["delay_ms"] = 1500;
  first["faults"].append(vanish);
  const std::string file =
      gateway_file({{1, 1, first}, {2, 2, e2e::distinct_scenario(12, 2)}}, 300, 1);
  const e2e::HostResult r = e2e::run_host(
      {"--gateway", file, "--simulate", "--json", "--rounds", "8", "--history", "h.db"}, 40000);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto downs = r.of_kind("line_down");
  const auto ups = r.of_kind("line_up");
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(downs[0]["line"].asString(), "bus");
  EXPECT_FALSE(downs[0]["reason"].asString().empty());
  ASSERT_EQ(ups.size(), 2u);  // the first open, and the return
  EXPECT_EQ(ups[0]["down_ms"].asInt(), 0);
  EXPECT_GE(ups[1]["down_ms"].asInt(), 1000);
  const auto rounds = by_meter(r.of_kind("round"));
  for (const unsigned id : {1u, 2u}) EXPECT_EQ(rounds.at(id).size(), 8u) << id;

  const e2e::HostResult dump = e2e::run_host({"--history", "h.db", "--dump-history", "--json"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  std::map<unsigned, int> stored;
  for (const Json::Value& row : dump.of_kind("history")) ++stored[row["data_id"].asUInt()];
  EXPECT_EQ(stored[1], 8);
  EXPECT_EQ(stored[2], 8);
}

TEST(E2eGateway, ABadGatewayFileIsNamedBeforeAnyLineOpens) {
  testing_support::ScratchDir dir;
  const std::string file = gateway_file({{5, 1, Json::Value()}, {5, 2, Json::Value()}});
  for (const bool check : {false, true}) {
    std::vector<std::string> args = {"--gateway", file, "--simulate"};
    if (check) args.push_back("--check-config");
    const e2e::HostResult r = e2e::run_host(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("gateway.json: lines[0].meters[1].data_id: 5 is also the data id of "
                         "lines[0].meters[0]"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("simulated"), std::string::npos);
  }
  const e2e::HostResult good =
      e2e::run_host({"--gateway", gateway_file({{5, 1, Json::Value()}, {6, 2, Json::Value()}}),
                     "--check-config"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.out.find("good: 1 line, 2 meters"), std::string::npos) << good.out;
}

// The README's sample: three meters on two lines, each line simulated.
TEST(E2eGateway, TheSampleGatewayFileRuns) {
  testing_support::ScratchDir dir;
  const std::string sample = std::string(QM412C_SOURCE_DIR) + "/share/gateway.json";
  const e2e::HostResult check = e2e::run_host({"--gateway", sample, "--check-config"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("good: 2 lines, 3 meters"), std::string::npos);
  const e2e::HostResult r =
      e2e::run_host({"--gateway", sample, "--simulate", "--json", "--rounds", "2"}, 40000);
  ASSERT_EQ(r.status, 0) << r.err;
  auto rounds = by_meter(r.of_kind("round"));
  for (const unsigned id : {17u, 18u, 19u}) EXPECT_EQ(rounds[id].size(), 2u) << id;
  EXPECT_EQ(rounds[17].front()["line"].asString(), "panel-a");
  EXPECT_EQ(rounds[19].front()["line"].asString(), "panel-b");
}

// A name from the gateway file that is no UTF-8 reaches the JSON lines replaced, never raw.
TEST(E2eGateway, TextsThatAreNoUtf8AreReplacedInTheJsonLines) {
  testing_support::ScratchDir dir;
  e2e::write_file("gateway.json",
                  "{\"lines\": [{\"name\": \"bus\xFF\xFE\", \"device\": \"/dev/ttyS9\", "
                  "\"baud\": 38400, \"meters\": [{\"data_id\": 1, \"interval_ms\": 0, "
                  "\"settings\": {\"appSetting\": {\"b_mode\": 3}}}]}]}");
  const e2e::HostResult r =
      e2e::run_host({"--gateway", "gateway.json", "--simulate", "--json", "--rounds", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rounds = r.of_kind("round");
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(rounds[0]["line"].asString(), "bus\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(r.out.find("\xFF"), std::string::npos);
}

// A write names its meter: it goes to that meter's slave, after one of its rounds.
TEST(E2eGateway, AWriteGoesToTheMeterItNames) {
  testing_support::ScratchDir dir;
  const std::string file = gateway_file({{1, 1, Json::Value()}, {2, 2, Json::Value()}});
  const e2e::HostResult r = e2e::run_host({"--gateway", file, "--simulate", "--json", "--rounds",
                                           "2", "--data-id", "2", "--write", "4200=7"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto writes = r.of_kind("write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["data_id"].asUInt(), 2u);
  EXPECT_EQ(writes[0]["outcome"].asString(), "confirmed");
  // Between a round of meter 2 and the next exchange of the line.
  std::size_t at = 0;
  while (r.events[at]["event"] != "write") ++at;
  ASSERT_GT(at, 0u);
  EXPECT_EQ(r.events[at - 1]["event"].asString(), "round");
  EXPECT_EQ(r.events[at - 1]["data_id"].asUInt(), 2u);
  EXPECT_TRUE(r.of_kind("round_failed").empty());
  const e2e::HostResult none = e2e::run_host(
      {"--gateway", file, "--simulate", "--rounds", "1", "--data-id", "9", "--write", "4200=7"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("--data-id 9: no such meter"), std::string::npos) << none.err;
}

// Values restored from the history are shown as such, never as a round's.
TEST(E2eGateway, ShowTellsARestoreFromARound) {
  testing_support::ScratchDir dir;
  const std::string settings = e2e::write_json("settings.json", e2e::bench_settings(0));
  const e2e::HostResult first = e2e::run_host(
      {"--simulate", "--rounds", "1", "--history", "h.db", "--settings", settings, "--show"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("meter 1 on line1: online, values of round 1 at "), std::string::npos);
  Json::Value dead;
  dead["faults"][0]["kind"] = "silent";
  const e2e::HostResult again = e2e::run_host(
      {"--simulate", "--rounds", "1", "--max-failures", "1", "--history", "h.db", "--settings",
       settings, "--scenario", e2e::write_json("dead.json", dead), "--show"});
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_NE(again.out.find("meter 1 on line1: online, no round completed: values restored from "
                           "the history\n                 回路1"),
            std::string::npos);
}

// A stop ends the gateway at once whatever its lines wait for: a line to come back, a
// backed-off meter's next probe.
TEST(E2eGateway, AStopEndsTheGatewayAtOnceInEveryWait) {
  testing_support::ScratchDir dir;
  Json::Value gone;
  gone["faults"][0]["kind"] = "vanish";
  gone["faults"][0]["round"] = 2;
  gone["faults"][0]["delay_ms"] = 30000;
  Json::Value dead;
  dead["faults"][0]["kind"] = "silent";
  const struct {
    const char* name;
    Json::Value scenario;
    const char* event;  // what the line waits after
  } kCases[] = {{"line down", gone, "line_down"}, {"meter backed off", dead, "state"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    e2e::HostProcess host(
        {"--gateway", gateway_file({{1, 1, c.scenario}}, 100, 0), "--simulate", "--json"});
    const std::string event = c.event;
    ASSERT_TRUE(host.wait_for([&](const Json::Value& e) { return e["event"] == event; }, 15000));
    const auto start = std::chrono::steady_clock::now();
    host.send(SIGTERM);
    const e2e::HostResult r = host.finish(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// Meters on one line keep their own intervals: taken by due time, not in a fixed cycle.
TEST(E2eGateway, EachMeterKeepsItsOwnInterval) {
  testing_support::ScratchDir dir;
  Json::Value line;
  line["device"] = "/dev/ttyS9";
  line["baud"] = kBaud;
  const int intervals[] = {400, 1200};
  for (int i = 0; i < 2; ++i) {
    Json::Value meter;
    meter["data_id"] = i + 1;
    meter["slave"] = i + 1;
    meter["interval_ms"] = intervals[i];
    meter["settings"]["appSetting"]["b_mode"] = 3;
    line["meters"].append(meter);
  }
  Json::Value g;
  g["lines"].append(line);
  e2e::HostProcess host({"--gateway", e2e::write_json("gateway.json", g), "--simulate", "--json"});
  ASSERT_TRUE(host.wait_for([](const Json::Value& e) { return e["event"] == "round"; }, 15000));
  host.wait_for([](const Json::Value&) { return false; }, 6000);
  host.send(SIGTERM);
  const e2e::HostResult r = host.finish(10000);
  EXPECT_EQ(r.status, 0) << r.err;
  auto rounds = by_meter(r.of_kind("round"));
  const auto n1 = rounds[1].size();
  const auto n2 = rounds[2].size();
  // About 15 and 5 in 6 s: three rounds of the first for each of the second.
  EXPECT_GE(n1, 12u);
  EXPECT_LE(n1, 18u);
  EXPECT_GE(n2, 4u);
  EXPECT_LE(n2, 7u);
  EXPECT_GE(n1, 2 * n2);
}

}  // namespace
