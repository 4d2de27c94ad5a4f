// The gateway host as a service feeds a real broker and a real Prometheus: two simulated
// meters on one line, one of them falling silent; retained state equal to what the
// simulator served, discovery, alarms, writes allowed and refused, the last will of a
// killed host, and the values a Prometheus server scraped.
#include <gtest/gtest.h>
#include <json/writer.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cmath>
#include <thread>

#include "e2e_support.h"
#include "output_events.h"
#include "real_servers.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using outputs_test::parse_json;
using outputs_test::Received;
using outputs_test::Subscriber;

constexpr auto kWait = 30s;
constexpr int kRounds = 200;

// Meter 17 answers every round; its frequency (50.01, 50.02, ...) raises its low limit in
// round 1 and clears it from round 3. Meter 18 falls silent from round 3.
// With `flapping`, 17's frequency goes 50.01, 50.03, 50.01, ...: raised and cleared in turn.
void write_gateway(const std::string& broker_url, int metrics_port, bool with_mqtt,
                   bool flapping = false) {
  Json::Value scenario17 = e2e::distinct_scenario(kRounds, 0);
  scenario17["slave"] = 1;
  if (flapping) {
    Json::Value& f = scenario17["voltage"]["frequency"];
    for (Json::ArrayIndex r = 0; r < f.size(); ++r) f[r] = r % 2 == 0 ? 50.01 : 50.03;
  }
  Json::Value scenario18 = e2e::distinct_scenario(kRounds, 1);
  scenario18["slave"] = 2;
  scenario18["faults"][0]["kind"] = "silent";
  scenario18["faults"][0]["round"] = 3;
  scenario18["faults"][0]["until_round"] = 100000;
  e2e::write_json("meter17.json", scenario17);
  e2e::write_json("meter18.json", scenario18);

  Json::Value settings17 = e2e::bench_settings();
  settings17.removeMember("modbus");
  settings17["appSetting"]["b_mode"] = 5;
  Json::Value& f = settings17["thresholdSetting"]["freq"];
  f["ID"] = "0418104";
  f["SignalName"] = "频率";
  f["LowValue"] = "50.015";
  f["LowReconverValue"] = "50.025";
  f["LowAlarmLevel"] = "2";
  Json::Value settings18 = e2e::bench_settings();
  settings18.removeMember("modbus");

  Json::Value g;
  Json::Value& line = g["lines"][0];
  line["name"] = "line1";
  line["device"] = "simulated";
  line["response_timeout_ms"] = 300;
  line["retries"] = 0;
  line["backoff_after"] = 2;
  line["backoff_initial_ms"] = 1000;
  line["backoff_max_ms"] = 2000;
  Json::Value& m17 = line["meters"][0];
  m17["data_id"] = 17;
  m17["slave"] = 1;
  m17["interval_ms"] = 0;
  m17["settings"] = settings17;
  m17["scenario"] = "meter17.json";
  m17["allow_writes"] = true;
  Json::Value& m18 = line["meters"][1];
  m18["data_id"] = 18;
  m18["slave"] = 2;
  m18["interval_ms"] = 0;
  m18["settings"] = settings18;
  m18["scenario"] = "meter18.json";
  if (with_mqtt) {
    g["mqtt"]["url"] = broker_url;
    g["mqtt"]["client_id"] = "qm412c-e2e-" + std::to_string(::getpid());
    g["mqtt"]["discovery_units"]["voltage_a"]["unit_of_measurement"] = "V";
    g["mqtt"]["discovery_units"]["voltage_a"]["device_class"] = "voltage";
  }
  g["metrics"]["port"] = metrics_port;
  e2e::write_json("gateway.json", g);
}

// Stops the host and the simulator it started, however the test ends.
struct RunningHost {
  explicit RunningHost(const std::vector<std::string>& args) : host(args) {}
  ~RunningHost() {
    for (pid_t child : host.children()) ::kill(child, SIGKILL);
    host.send(SIGKILL);
  }
  e2e::HostProcess host;
};

long round_of(const Received& r) {
  return parse_json(r.payload)["round"].asInt64();
}

TEST(E2ePublish, GatewayFeedsTheBrokerAndTheMetrics) {
  testing_support::ScratchDir dir;
  outputs_test::Broker broker;
  std::string error;
  ASSERT_TRUE(broker.start(&error)) << error;
  Subscriber sub(broker.port(), "#");
  ASSERT_TRUE(sub.subscribed(kWait));
  const int metrics_port = outputs_test::free_port();
  write_gateway(broker.url(), metrics_port, true);
  RunningHost run({"--gateway", "gateway.json", "--simulate"});

  // Retained state equal to what the simulator served in that round.
  Received state;
  ASSERT_TRUE(sub.wait_for(
      "qm412c/17/state", [](const Received& r) { return round_of(r) >= 2; }, kWait, &state))
      << run.host.finish(1000).err;
  const Json::Value s = parse_json(state.payload);
  EXPECT_EQ(s["state"].asString(), "online");
  const Json::Value expected = e2e::expected_snapshot(static_cast<int>(s["round"].asInt()), 0);
  std::vector<std::string> wrong;
  for (const std::string& key : expected.getMemberNames()) {
    if (!expected[key].isNumeric()) continue;
    const Json::Value& got = s["values"][key];
    if (!got.isNumeric() ||
        static_cast<float>(got.asDouble()) != static_cast<float>(expected[key].asDouble())) {
      wrong.push_back(key);
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " values differ, the first " << wrong.front()
                             << "\n"
                             << state.payload;

  // Discovery of both meters, with the table's unit.
  Received config;
  ASSERT_TRUE(sub.wait_for(
      "homeassistant/sensor/qm412c_17/voltage_a/config", [](const Received&) { return true; },
      kWait, &config));
  EXPECT_EQ(parse_json(config.payload)["unit_of_measurement"].asString(), "V");
  Subscriber late(broker.port(), "homeassistant/sensor/qm412c_17/voltage_a/config");
  EXPECT_TRUE(late.wait_for(
      "homeassistant/sensor/qm412c_17/voltage_a/config",
      [](const Received& r) { return r.retained; }, kWait));
  EXPECT_TRUE(sub.wait_for(
      "homeassistant/sensor/qm412c_18/frequency/config", [](const Received&) { return true; },
      kWait));

  // The alarm raised in round 1 and cleared in round 3.
  ASSERT_TRUE(sub.wait_for(
      "qm412c/17/alarm",
      [](const Received& r) { return parse_json(r.payload)["state"] == "cleared"; }, kWait));
  const auto alarms = sub.messages("qm412c/17/alarm");
  ASSERT_EQ(alarms.size(), 2u);
  const Json::Value raised = parse_json(alarms[0].payload);
  EXPECT_EQ(raised["state"].asString(), "raised");
  EXPECT_EQ(raised["alarm_id"].asString(), "0418104003");
  EXPECT_EQ(raised["signal"].asString(), "频率");
  EXPECT_EQ(parse_json(alarms[1].payload)["alarm_id"].asString(), "0418104003");

  // Meter 18 fell silent: offline once it is backed off; 17 stays online.
  EXPECT_TRUE(sub.wait_for(
      "qm412c/18/availability", [](const Received& r) { return r.payload == "online"; }, kWait));
  EXPECT_TRUE(sub.wait_for(
      "qm412c/18/availability", [](const Received& r) { return r.payload == "offline"; }, kWait));

  // Writes: confirmed for 17, which allows them; refused for 18; a malformed one named.
  struct Case {
    const char* topic;
    const char* payload;
    const char* outcome;
    const char* reason;
  };
  const Case cases[] = {
      {"qm412c/17/write", R"({"id": "e1", "address": 4200, "values": [7]})", "confirmed", ""},
      {"qm412c/17/write", R"({"id": "e2", "address": 4200, "values": [7, 8, 9]})", "confirmed", ""},
      {"qm412c/18/write", R"({"id": "e3", "address": 4200, "values": [7]})", "refused",
       "writes are not allowed for this meter"},
      {"qm412c/17/write", R"({"id": "e4", "address": 4200, "value": 7})", "refused",
       "value: unknown member"},
  };
  for (const Case& c : cases) {
    const std::size_t before = sub.count();
    sub.publish(c.topic, c.payload);
    Received result;
    const std::string result_topic = std::string(c.topic) + "/result";
    ASSERT_TRUE(sub.wait_for(
        result_topic, [](const Received&) { return true; }, kWait, &result, before))
        << c.payload;
    const Json::Value r = parse_json(result.payload);
    EXPECT_EQ(r["id"], parse_json(c.payload)["id"]) << result.payload;
    EXPECT_EQ(r["outcome"].asString(), c.outcome) << result.payload;
    EXPECT_EQ(r["reason"].asString(), c.reason) << result.payload;
  }

  // The scrape passes promtool; 17's voltage is served, 18's values are not.
  const std::string scrape = outputs_test::http_exchange(
      metrics_port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string body = scrape.substr(scrape.find("\r\n\r\n") + 4);
  EXPECT_EQ(outputs_test::promtool_problems(body), "") << body;
  EXPECT_NE(body.find("qm412c_value{data_id=\"17\",signal=\"A相电压\",quantity=\"voltage_a\"} "),
            std::string::npos);
  EXPECT_EQ(body.find("qm412c_value{data_id=\"18\""), std::string::npos);
  EXPECT_NE(body.find("qm412c_writes_total{data_id=\"17\",outcome=\"confirmed\"} 2\n"),
            std::string::npos);
  EXPECT_NE(body.find("qm412c_mqtt_connected 1\n"), std::string::npos);
  EXPECT_NE(body.find("qm412c_line_up{line=\"line1\"} 1\n"), std::string::npos);

  // Killed, the host reads offline by its last will.
  const std::size_t before_kill = sub.count();
  run.host.send(SIGKILL);
  EXPECT_TRUE(sub.wait_for(
      "qm412c/service/availability", [](const Received& r) { return r.payload == "offline"; },
      kWait, nullptr, before_kill));
}

TEST(E2ePublish, BrokerBackMidRunGetsTheStateAgainAndEveryAlarm) {
  testing_support::ScratchDir dir;
  outputs_test::Broker broker;
  std::string error;
  ASSERT_TRUE(broker.start(&error)) << error;
  // A durable session: what the host sends while this subscriber is away waits for it.
  Subscriber sub(broker.port(), "qm412c/17/alarm", "qm412c-e2e-alarms");
  ASSERT_TRUE(sub.subscribed(kWait));
  write_gateway(broker.url(), outputs_test::free_port(), true, true);
  RunningHost run({"--gateway", "gateway.json", "--simulate"});
  ASSERT_TRUE(sub.wait_for(
      "qm412c/17/alarm", [](const Received&) { return true; }, kWait));

  // The broker goes away for a few rounds, each raising or clearing the alarm.
  broker.stop();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(broker.start(&error, broker.port())) << error;
  // The broker kept its retained state of before; the host brings the rounds since.
  Subscriber late(broker.port(), "qm412c/17/state");
  EXPECT_TRUE(late.wait_for(
      "qm412c/17/state", [](const Received& r) { return round_of(r) >= 4; }, kWait));
  std::this_thread::sleep_for(2s);

  run.host.send(SIGTERM);
  const e2e::HostResult result = run.host.finish(30000);
  ASSERT_EQ(result.status, 0) << result.err;
  std::size_t told = 0;
  for (std::size_t at = result.out.find("alarm "); at != std::string::npos;
       at = result.out.find("alarm ", at + 1)) {
    if (result.out.compare(at, 13, "alarm raised:") == 0 ||
        result.out.compare(at, 14, "alarm cleared:") == 0) {
      ++told;
    }
  }
  ASSERT_GE(told, 6u) << result.out;
  // Every alarm the host told reaches the subscriber, in turn raised and cleared. QoS 1 is
  // at least once: around the restart a message may come twice (each has its own time).
  const auto distinct = [&sub] {
    std::vector<std::string> seen;
    for (const Received& r : sub.messages("qm412c/17/alarm")) {
      if (seen.empty() || seen.back() != r.payload) seen.push_back(r.payload);
    }
    return seen;
  };
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (distinct().size() < told && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  const std::vector<std::string> alarms = distinct();
  EXPECT_EQ(alarms.size(), told);
  for (std::size_t i = 0; i < alarms.size(); ++i) {
    EXPECT_EQ(parse_json(alarms[i])["state"].asString(), i % 2 == 0 ? "raised" : "cleared") << i;
  }
}

TEST(E2ePublish, PrometheusQueriesTheVoltageTheHostServed) {
  testing_support::ScratchDir dir;
  const int metrics_port = outputs_test::free_port();
  write_gateway("", metrics_port, false);
  RunningHost run({"--gateway", "gateway.json", "--simulate"});
  outputs_test::PrometheusServer prometheus(metrics_port);
  const Json::Value series =
      prometheus.first_series(R"(qm412c_value{signal="A相电压",data_id="17"})", 60s);
  ASSERT_FALSE(series.isNull()) << prometheus.log() << run.host.finish(1000).err;
  // The simulator's A相电压 of meter 17 in round r is 220 + 0.1 r, as a float32.
  const double value = std::stod(series["value"][1].asString());
  const double round = (value - 220.0) / 0.1;
  const long r = std::lround(round);
  EXPECT_GE(r, 1);
  EXPECT_EQ(static_cast<float>(value), static_cast<float>(220.0 + 0.1 * static_cast<double>(r)))
      << series["value"][1].asString();
  EXPECT_EQ(series["metric"]["data_id"].asString(), "17");
  const Json::Value other =
      prometheus.first_series(R"(qm412c_value{signal="A相电压",data_id="18"})", 1s);
  if (!other.isNull()) {
    // Meter 18 answered its first two rounds: 221 + 0.1 r.
    EXPECT_NEAR(std::stod(other["value"][1].asString()), 221.15, 0.1);
  }
}

// The metrics' value of one sample, as its text; empty when the scrape has none.
std::string sample_of(int metrics_port, const std::string& name) {
  const std::string scrape = outputs_test::http_exchange(
      metrics_port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::size_t at = scrape.find("\n" + name + " ");
  if (at == std::string::npos) return std::string();
  const std::size_t from = at + name.size() + 2;
  return scrape.substr(from, scrape.find('\n', from) - from);
}

TEST(E2ePublish, RecordsTheHistoryCouldNotStoreAreCountedInTheMetrics) {
  testing_support::ScratchDir dir;
  const int metrics_port = outputs_test::free_port();
  Json::Value g;
  Json::Value& line = g["lines"][0];
  line["name"] = "line1";
  line["device"] = "simulated";
  line["meters"][0]["data_id"] = 17;
  line["meters"][0]["slave"] = 1;
  line["meters"][0]["interval_ms"] = 0;
  line["meters"][0]["settings"] = e2e::bench_settings();
  line["meters"][0]["settings"].removeMember("modbus");
  g["history"]["batch_interval_ms"] = 100;
  g["metrics"]["port"] = metrics_port;
  e2e::write_json("gateway.json", g);
  RunningHost run({"--gateway", "gateway.json", "--simulate", "--json", "--history", "h.db"});
  ASSERT_TRUE(run.host.wait_for([](const Json::Value& e) { return e["round"] == 3; }, 30000));

  // Another program holds the database: the records wait in the queue, and the metrics say so.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open("h.db", &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 10000);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(
      run.host.wait_for([](const Json::Value& e) { return e["event"] == "history_error"; }, 30000));
  const std::string failed = sample_of(metrics_port, "qm412c_history_failed_total");
  const std::string queued = sample_of(metrics_port, "qm412c_history_queued");
  ASSERT_FALSE(failed.empty());
  ASSERT_FALSE(queued.empty());
  EXPECT_GE(std::stol(failed), 1);
  EXPECT_GE(std::stol(queued), 1);

  // Released, the queue is stored: nothing waits and nothing was dropped.
  EXPECT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(run.host.wait_for(
      [](const Json::Value& e) { return e["event"] == "history_recovered"; }, 30000));
  const auto settled = std::chrono::steady_clock::now() + kWait;
  while (sample_of(metrics_port, "qm412c_history_queued") != "0" &&
         std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sample_of(metrics_port, "qm412c_history_queued"), "0");
  EXPECT_EQ(sample_of(metrics_port, "qm412c_history_dropped_total"), "0");
  EXPECT_GE(std::stol(sample_of(metrics_port, "qm412c_history_stored_total")), 3);
}

}  // namespace
