// Lines over the network end to end: RTU over TCP through a real serial device server
// (ser2net) bridging a loopback port to the simulator's pseudo-terminal.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "loopback_port.h"
#include "scratch_dir.h"

namespace {

constexpr int kBaud = 38400;
const char* const kSer2net = "/usr/sbin/ser2net";

// ser2net in the foreground, serving `port` on 127.0.0.1 from the serial device `tty`.
class Ser2net {
 public:
  Ser2net(int port, const std::string& tty) {
    config_ = e2e::write_file("ser2net.yaml",
                              "%YAML 1.1\n---\n"
                              "connection: &meter\n"
                              "  accepter: tcp,127.0.0.1," +
                                  std::to_string(port) +
                                  "\n"
                                  "  connector: serialdev," +
                                  tty + "," + std::to_string(kBaud) +
                                  "n81,local\n"
                                  "  options:\n"
                                  "    kickolduser: true\n");
  }
  ~Ser2net() { stop(); }
  void start() {
    // -n: in the foreground; -u: no UUCP lock files (the pseudo-terminal is the test's).
    process_ = std::make_unique<e2e::HostProcess>(
        std::vector<std::string>{"-n", "-u", "-c", config_, "-P", "ser2net.pid"}, kSer2net);
  }
  void stop() {
    if (!process_) return;
    process_->send(SIGTERM);
    process_->finish(5000);
    process_.reset();
  }

 private:
  std::string config_;
  std::unique_ptr<e2e::HostProcess> process_;
};

std::string network_gateway(const std::string& device) {
  Json::Value line;
  line["name"] = "net";
  line["device"] = device;
  line["response_timeout_ms"] = 500;
  line["retries"] = 1;
  line["reopen_initial_ms"] = 200;
  line["reopen_max_ms"] = 800;
  line["connect_timeout_ms"] = 1000;
  Json::Value meter;
  meter["data_id"] = 1;
  meter["slave"] = 1;
  meter["interval_ms"] = 0;
  meter["settings"]["appSetting"]["b_mode"] = 3;
  line["meters"].append(meter);
  Json::Value g;
  g["lines"].append(line);
  return e2e::write_json("gateway.json", g);
}

TEST(E2eNetwork, RtuOverTcpThroughSer2netResumesAfterTheServerReturns) {
  ASSERT_EQ(::access(kSer2net, X_OK), 0) << kSer2net << " missing: install the package ser2net";
  testing_support::ScratchDir dir;
  constexpr int kExact = 3;  // rounds whose every value is checked, before the server stops
  e2e::SimLine line({"--baud", std::to_string(kBaud), "--scenario",
                     e2e::write_json("meter.json", e2e::distinct_scenario(40, 1))});
  ASSERT_FALSE(line.path.empty()) << line.process.finish(0).err;
  const int port = testing_support::free_port();
  Ser2net server(port, line.path);
  server.start();
  const std::string device = "rtu+tcp://127.0.0.1:" + std::to_string(port);
  // ser2net takes a moment to listen; the line's reopen covers it.
  e2e::HostProcess host({"--gateway", network_gateway(device), "--json", "--rounds", "12",
                         "--data-id", "1", "--write", "4200=7"});
  ASSERT_TRUE(host.wait_for(
      [](const Json::Value& e) { return e["event"] == "round" && e["round"].asInt() >= kExact; },
      20000));
  server.stop();
  ASSERT_TRUE(host.wait_for([](const Json::Value& e) { return e["event"] == "line_down"; }, 10000));
  server.start();
  const e2e::HostResult r = host.finish(40000);
  ASSERT_EQ(r.status, 0) << r.err;

  const auto rounds = r.of_kind("round");
  ASSERT_EQ(rounds.size(), 12u);
  for (int round = 1; round <= kExact; ++round) {
    const Json::Value& e = rounds[round - 1];
    EXPECT_EQ(e["line"].asString(), "net");
    for (const std::string& wrong :
         e2e::snapshot_differences(e["snapshot"], e2e::expected_snapshot(round, 1))) {
      ADD_FAILURE() << "round " << round << ": " << wrong;
    }
  }
  const auto writes = r.of_kind("write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["outcome"].asString(), "confirmed");
  const auto downs = r.of_kind("line_down");
  ASSERT_GE(downs.size(), 1u);
  EXPECT_NE(downs[0]["reason"].asString().find("127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << downs[0]["reason"].asString();
  const auto ups = r.of_kind("line_up");
  ASSERT_GE(ups.size(), 2u);
  EXPECT_GT(ups.back()["down_ms"].asInt(), 0);
  // Polling resumed on the new connection without a restart: rounds after the return.
  EXPECT_GT(rounds.back()["time"].asString(), ups.back()["time"].asString());
}

// The simulator's Modbus TCP server answers round 2's first read with a late answer first
// (the last answer of round 1, under its transaction id) and drops the connection instead
// of answering round 4's.
TEST(E2eNetwork, ModbusTcpDiscardsAStaleAnswerAndRecoversFromADroppedConnection) {
  testing_support::ScratchDir dir;
  Json::Value scenario = e2e::distinct_scenario(20, 2);
  Json::Value stale;
  stale["kind"] = "stale_transaction";
  stale["round"] = 2;
  stale["start"] = 4000;
  Json::Value drop;
  drop["kind"] = "drop_connection";
  drop["round"] = 4;
  drop["start"] = 4000;
  scenario["faults"].append(stale);
  scenario["faults"].append(drop);
  const std::string file = e2e::write_json("meter.json", scenario);
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    e2e::SimLine sim({"--tcp", "0", "--scenario", file});
    ASSERT_EQ(sim.path.rfind("tcp://127.0.0.1:", 0), 0u) << sim.path << sim.process.finish(0).err;
    std::vector<std::string> args = {"--gateway", network_gateway(sim.path), "--rounds", "6"};
    if (json) args.push_back("--json");
    const e2e::HostResult r = e2e::run_host(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!json) {
      // The late answer is named and passed by; the right one completes the round.
      EXPECT_NE(r.out.find("response discarded: transaction id 6, expected 7"), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("round 2: complete"), std::string::npos) << r.out;
      continue;
    }
    // The same discard reaches the JSON lines as an event of its own, with its round.
    const auto discards = r.of_kind("link_note");
    ASSERT_EQ(discards.size(), 1u) << r.out;
    EXPECT_EQ(discards[0]["reason"].asString(), "response discarded: transaction id 6, expected 7");
    EXPECT_EQ(discards[0]["round"].asInt(), 2);
    EXPECT_EQ(discards[0]["read"].asInt(), 1);
    const auto rounds = r.of_kind("round");
    ASSERT_EQ(rounds.size(), 6u);
    for (int round = 1; round <= 3; ++round) {
      const Json::Value& e = rounds[round - 1];
      EXPECT_EQ(e["round"].asInt(), round);
      EXPECT_EQ(e["errors"].asInt(), 0) << round;
      for (const std::string& wrong :
           e2e::snapshot_differences(e["snapshot"], e2e::expected_snapshot(round, 2))) {
        ADD_FAILURE() << "round " << round << ": " << wrong;
      }
    }
    const auto downs = r.of_kind("line_down");
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_NE(downs[0]["reason"].asString().find("closed by the server"), std::string::npos)
        << downs[0]["reason"].asString();
    EXPECT_EQ(r.of_kind("line_up").size(), 2u);  // the first connect, and the one after the drop
    // The meter goes on over the new connection: rounds 5 to 7 complete.
    EXPECT_EQ(rounds.back()["round"].asInt(), 7);
  }
}

// The shipped gateway file mixing a serial line and both network kinds: checked as it is,
// then run with its lines led to the test's own servers, each meter's values exact.
TEST(E2eNetwork, TheShippedMixedGatewayFileRuns) {
  ASSERT_EQ(::access(kSer2net, X_OK), 0) << kSer2net << " missing: install the package ser2net";
  testing_support::ScratchDir dir;
  const std::string sample = std::string(QM412C_SOURCE_DIR) + "/share/gateway-network.json";
  const e2e::HostResult check = e2e::run_host({"--gateway", sample, "--check-config"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("good: 3 lines, 4 meters"), std::string::npos) << check.out;
  // Simulated, the Modbus TCP line is served over Modbus TCP; the others as serial lines.
  const e2e::HostResult simulated =
      e2e::run_host({"--gateway", sample, "--simulate", "--json", "--rounds", "1"});
  ASSERT_EQ(simulated.status, 0) << simulated.err;
  EXPECT_EQ(simulated.of_kind("round").size(), 4u);
  EXPECT_NE(simulated.err.find("on Modbus TCP port"), std::string::npos) << simulated.err;

  Json::Value g;
  std::ifstream in(sample);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &g, nullptr));
  // Meter i (its data id - 21) serves distinct_scenario(.., i) at the file's slave.
  std::vector<std::string> scenario(4);
  for (int i = 0; i < 4; ++i) {
    scenario[i] = e2e::write_json("m" + std::to_string(i) + ".json", e2e::distinct_scenario(10, i));
  }
  auto meter_args = [&](const Json::Value& line) {
    std::vector<std::string> args;
    for (const Json::Value& m : line["meters"]) {
      const int i = m["data_id"].asInt() - 21;
      args.insert(args.end(), {"--meter", std::to_string(m["slave"].asInt()) + "=" + scenario[i]});
    }
    return args;
  };
  std::vector<std::string> serial_args = {"--baud", "9600"};
  for (const std::string& a : meter_args(g["lines"][0])) serial_args.push_back(a);
  e2e::SimLine serial(serial_args);
  std::vector<std::string> bridged_args = {"--baud", std::to_string(kBaud)};
  for (const std::string& a : meter_args(g["lines"][1])) bridged_args.push_back(a);
  e2e::SimLine bridged(bridged_args);
  std::vector<std::string> tcp_args = {"--tcp", "0"};
  for (const std::string& a : meter_args(g["lines"][2])) tcp_args.push_back(a);
  e2e::SimLine tcp(tcp_args);
  ASSERT_FALSE(serial.path.empty() || bridged.path.empty() || tcp.path.empty());
  const int port = testing_support::free_port();
  Ser2net server(port, bridged.path);
  server.start();
  g["lines"][0]["device"] = serial.path;
  g["lines"][1]["device"] = "rtu+tcp://127.0.0.1:" + std::to_string(port);
  g["lines"][1]["baud"] = kBaud;
  g["lines"][1]["reopen_initial_ms"] = 200;
  g["lines"][2]["device"] = tcp.path;
  const e2e::HostResult r = e2e::run_host(
      {"--gateway", e2e::write_json("gateway.json", g), "--json", "--rounds", "2"}, 40000);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<unsigned, std::vector<Json::Value>> rounds;
  for (const Json::Value& e : r.of_kind("round")) rounds[e["data_id"].asUInt()].push_back(e);
  const std::map<unsigned, std::string> line_of = {
      {21, "panel-a"}, {22, "server-room"}, {23, "server-room"}, {24, "plant"}};
  for (const auto& [id, name] : line_of) {
    SCOPED_TRACE(id);
    ASSERT_EQ(rounds[id].size(), 2u);
    for (int round = 1; round <= 2; ++round) {
      const Json::Value& e = rounds[id][round - 1];
      EXPECT_EQ(e["line"].asString(), name);
      for (const std::string& wrong : e2e::snapshot_differences(
               e["snapshot"], e2e::expected_snapshot(round, static_cast<int>(id - 21)))) {
        ADD_FAILURE() << "round " << round << ": " << wrong;
      }
    }
  }
}

TEST(E2eNetwork, ABadNetworkLineIsASettingsErrorNamingTheLine) {
  testing_support::ScratchDir dir;
  for (const char* device : {"tcp://127.0.0.1:65536", "rtu+tcp://meter.invalid:4001"}) {
    const e2e::HostResult r = e2e::run_host({"--gateway", network_gateway(device)});
    EXPECT_EQ(r.status, 2) << device;
    EXPECT_NE(r.err.find("lines[0].device: "), std::string::npos) << r.err;
  }
}

}  // namespace
