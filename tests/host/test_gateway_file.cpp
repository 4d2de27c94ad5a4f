// The gateway file: what it takes, each bad member named by its path, and clashes named
// with both meters.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "gateway_file.h"
#include "scratch_dir.h"

namespace {

// A text that is not JSON fails the test with the reader's message and the text, but v is returned
// all the same. The bad files in these tests are therefore valid JSON with wrong content.
Json::Value json(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::istringstream in(text);
  std::string error;
  EXPECT_TRUE(Json::parseFromStream(b, in, &v, &error)) << error << text;
  return v;
}

// Covers both ways of giving settings, an object in place and the path of a file, as well as a
// meter with none. Slave 1 occurs on both lines, which is no clash.
const char kTwoLines[] = R"({"lines": [
  {"device": "/dev/ttyS1", "baud": 19200, "parity": "even", "turnaround_ms": 5,
   "meters": [{"data_id": 17, "slave": 1, "interval_ms": 2000},
              {"data_id": 18, "slave": 2, "settings": {"appSetting": {"b_mode": 3},
                "report": {"0418101001": {"absolute": 1.5}}}}]},
  {"name": "east", "device": "/dev/ttyUSB0", "rs485": true, "backoff_after": 5,
   "meters": [{"data_id": 19, "slave": 1, "settings": "m19.json"}]}]})";

TEST(GatewayFile, LinesAndMetersWithTheirSettings) {
  testing_support::ScratchDir dir;
  // The file lies in conf, and "conf" is what parse_gateway gets as its directory, so the relative
  // name m19.json must be looked up beside the gateway file and not in the working directory.
  dir.write("conf/m19.json", R"({"appSetting": {"b_mode": 5}})");
  GatewayConfig g;
  std::string error;
  ASSERT_TRUE(parse_gateway(json(kTwoLines), "conf", &g, &error)) << error;
  ASSERT_EQ(g.lines.size(), 2u);
  EXPECT_EQ(g.meter_count(), 3u);
  const LineConfig& a = g.lines[0];
  // The first line has no name and gets one from its position, counted from 1. The paths in error
  // messages count from 0, so line1 is lines[0].
  EXPECT_EQ(a.name, "line1");
  EXPECT_EQ(a.baud, 19200);
  // The file's word is held as one letter here; device_settings() turns it back into "even" below.
  EXPECT_EQ(a.parity, 'E');
  EXPECT_EQ(a.turnaround_ms, 5);
  EXPECT_EQ(a.meters[0].interval_ms, 2000);
  EXPECT_EQ((*a.meters[1].settings)["appSetting"]["b_mode"].asInt(), 3);
  const LineConfig& b = g.lines[1];
  EXPECT_EQ(b.name, "east");
  EXPECT_TRUE(b.rs485);
  EXPECT_EQ(b.backoff_after, 5);
  EXPECT_EQ((*b.meters[0].settings)["appSetting"]["b_mode"].asInt(), 5);

  // The line's and the meter's members reach the device through its "modbus".
  const Json::Value s = device_settings(a, a.meters[1]);
  EXPECT_EQ(s["appSetting"]["b_mode"].asInt(), 3);
  // The meter's own members must come through the merge unchanged, next to the "modbus" member
  // made from the line.
  EXPECT_EQ(s["report"]["0418101001"]["absolute"].asDouble(), 1.5);
  EXPECT_EQ(s["modbus"]["port"].asString(), "/dev/ttyS1");
  EXPECT_EQ(s["modbus"]["baud"].asInt(), 19200);
  EXPECT_EQ(s["modbus"]["parity"].asString(), "even");
  EXPECT_EQ(s["modbus"]["slave"].asInt(), 2);
  // The line's turnaround_ms goes by the name pause_ms on the device's side.
  EXPECT_EQ(s["modbus"]["pause_ms"].asInt(), 5);
}

// 64 meters naming one settings file hold one reading of it, not 64.
TEST(GatewayFile, MetersNamingOneSettingsFileShareItsReading) {
  testing_support::ScratchDir dir;
  dir.write("m.json", R"({"appSetting": {"b_mode": 5}})");
  GatewayConfig g;
  std::string error;
  // The third meter sits on another line and gives no slave. The first two need different slaves,
  // as they share a line.
  ASSERT_TRUE(parse_gateway(json(R"({"lines": [
      {"device": "/dev/a", "meters": [{"data_id": 1, "slave": 1, "settings": "m.json"},
                                      {"data_id": 2, "slave": 2, "settings": "m.json"}]},
      {"device": "/dev/b", "meters": [{"data_id": 3, "settings": "m.json"}]}]})"),
                            "", &g, &error))
      << error;
  // Two unset settings would also compare equal, so it has to be certain first that there is
  // something to share.
  ASSERT_TRUE(g.lines[0].meters[0].settings);
  EXPECT_EQ(g.lines[0].meters[0].settings, g.lines[0].meters[1].settings);
  // The sharing reaches across lines, not just between the meters of one.
  EXPECT_EQ(g.lines[0].meters[0].settings, g.lines[1].meters[0].settings);
}

TEST(GatewayFile, EachBadMemberIsNamedByItsPath) {
  // Relative names are looked up in this empty directory, so none.json is sure to be absent.
  testing_support::ScratchDir dir;
  // Each file has one thing wrong, and the error holds the start of the message; where the reason
  // comes from the system, as for a host that does not resolve, the text stops before it. Numbers
  // are tried just past their range, such as slave 248 and 11 retries. 2^64 - 1 as a slave must be
  // refused as out of range, not cut down to a smaller number.
  const struct {
    const char* file;
    const char* error;
  } kCases[] = {
      {R"([])", "expected an object with \"lines\""},
      {R"({"line": []})", "line: unknown member"},
      {R"({"lines": []})", "lines: expected a non-empty list of lines"},
      {R"({"lines": [{"meters": [{"data_id": 1}]}]})", "lines[0].device: missing"},
      {R"({"lines": [{"device": "/dev/a", "baud": 9601, "meters": [{"data_id": 1}]}]})",
       "lines[0].baud: 9601 is not a speed the line can take"},
      {R"({"lines": [{"device": "/dev/a", "parity": "mark", "meters": [{"data_id": 1}]}]})",
       "lines[0].parity: expected \"none\", \"even\" or \"odd\""},
      {R"({"lines": [{"device": "/dev/a", "retries": 11, "meters": [{"data_id": 1}]}]})",
       "lines[0].retries: expected a whole number from 0 to 10"},
      {R"({"lines": [{"device": "/dev/a", "rs485": 1, "meters": [{"data_id": 1}]}]})",
       "lines[0].rs485: expected true or false"},
      {R"({"lines": [{"device": "/dev/a", "speed": 1, "meters": [{"data_id": 1}]}]})",
       "lines[0].speed: unknown member"},
      {R"({"lines": [{"device": "tcp://127.0.0.1:70000", "meters": [{"data_id": 1}]}]})",
       "lines[0].device: tcp://127.0.0.1:70000: port 70000 is outside 1 to 65535"},
      {R"({"lines": [{"device": "rtu+tcp://127.0.0.1", "meters": [{"data_id": 1}]}]})",
       "lines[0].device: rtu+tcp://127.0.0.1: expected HOST:PORT"},
      // .invalid never resolves.
      {R"({"lines": [{"device": "tcp://meter.invalid:502", "meters": [{"data_id": 1}]}]})",
       "lines[0].device: host \"meter.invalid\" does not resolve: "},
      {R"({"lines": [{"device": "/dev/a", "meters": []}]})",
       "lines[0].meters: expected a non-empty list of meters"},
      {R"({"lines": [{"device": "/dev/a", "meters": [{"slave": 1}]}]})",
       "lines[0].meters[0].data_id: missing"},
      {R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 1, "slave": 248}]}]})",
       "lines[0].meters[0].slave: expected a whole number from 1 to 247"},
      {R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 1, "slave": 18446744073709551615}]}]})",
       "lines[0].meters[0].slave: expected a whole number from 1 to 247"},
      {R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 1, "settings": {"x": 1}}]}]})",
       "lines[0].meters[0].settings.x: unknown member"},
      {R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 1, "settings": "none.json"}]}]})",
       "lines[0].meters[0].settings: none.json: "},
      {R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 1, "settings": 3}]}]})",
       "lines[0].meters[0].settings: expected a settings object or the path of a settings file"},
      {R"({"lines": [{"device": "/dev/a", "reopen_initial_ms": 5000, "reopen_max_ms": 1000,
                      "meters": [{"data_id": 1}]}]})",
       "lines[0].reopen_max_ms: below reopen_initial_ms"},
      {R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 1, "allow_writes": 1}]}]})",
       "lines[0].meters[0].allow_writes: expected true or false"},
      {R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 1}]}], "mqtt": {"qos": 1}})",
       "mqtt.url: required"},
      {R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 1}]}], "metrics": {"port": -1}})",
       "metrics.port: expected a whole number from 0 to 65535"},
  };
  for (const auto& c : kCases) {
    // A fresh config and error for each case, so nothing left by one file can affect the next.
    GatewayConfig g;
    std::string error;
    EXPECT_FALSE(parse_gateway(json(c.file), "", &g, &error)) << c.file;
    // Matches at position 0 only, so the message must begin with the path of the bad member.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

TEST(GatewayFile, OutputsOffUnlessNamedTheirFilesBesideTheGatewayFile) {
  GatewayConfig g;
  std::string error;
  ASSERT_TRUE(
      parse_gateway(json(R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 1}]}]})"),
                    "/etc/qm412c", &g, &error))
      << error;
  // Without their members both outputs stay off, and writing to a meter has to be allowed
  // explicitly.
  EXPECT_FALSE(g.mqtt.enabled);
  EXPECT_FALSE(g.metrics.enabled);
  EXPECT_FALSE(g.lines[0].meters[0].allow_writes);
  // The empty "metrics" object is enough to turn that output on with its defaults. No test file is
  // created for ca.pem or /run/pw, so parsing must not depend on their being there.
  ASSERT_TRUE(parse_gateway(json(R"({"lines": [{"device": "/dev/a",
                                       "meters": [{"data_id": 1, "allow_writes": true}]}],
                                     "mqtt": {"url": "mqtts://broker", "ca_file": "ca.pem",
                                              "username": "gw", "password_file": "/run/pw"},
                                     "metrics": {}})"),
                            "/etc/qm412c", &g, &error))
      << error;
  EXPECT_TRUE(g.lines[0].meters[0].allow_writes);
  EXPECT_TRUE(g.mqtt.enabled);
  // A relative path is joined to the gateway file's directory, while the absolute /run/pw below
  // stays as it is.
  EXPECT_EQ(g.mqtt.ca_file, "/etc/qm412c/ca.pem");
  EXPECT_EQ(g.mqtt.password_file, "/run/pw");
  EXPECT_EQ(g.mqtt.password, "");  // read when the gateway starts, never kept in the file
  EXPECT_TRUE(g.metrics.enabled);
  // Unless an address is given, the metrics can be reached from this machine alone.
  EXPECT_EQ(g.metrics.address, "127.0.0.1");
}

TEST(GatewayFile, ClashesNameBothMeters) {
  // In the second case neither meter gives a slave, so both get the default 1 and clash on it. The
  // third has different data ids, and the shared device is what gets it refused. The path in front
  // is that of the later entry, and the earlier one is named after it.
  const struct {
    const char* file;
    const char* error;
  } kCases[] = {
      {R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 7, "slave": 1}]},
                     {"device": "/dev/b", "meters": [{"data_id": 7, "slave": 2}]}]})",
       "lines[1].meters[0].data_id: 7 is also the data id of lines[0].meters[0]"},
      {R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 7}, {"data_id": 8}]}]})",
       "lines[0].meters[1].slave: 1 is also the slave of lines[0].meters[0] on line1"},
      {R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 7}]},
                     {"device": "/dev/a", "meters": [{"data_id": 8}]}]})",
       "lines[1].device: /dev/a is also the device of lines[0]"},
  };
  for (const auto& c : kCases) {
    GatewayConfig g;
    std::string error;
    EXPECT_FALSE(parse_gateway(json(c.file), "", &g, &error));
    // The whole message is compared here, not just its start, because the second meter or line is
    // named at its end.
    EXPECT_EQ(error, c.error);
  }
  // The same slave on two lines is two meters.
  GatewayConfig g;
  std::string error;
  // Both meters have slave 1, but on different devices and with different data ids, so nothing
  // clashes.
  EXPECT_TRUE(parse_gateway(json(R"({"lines": [
      {"device": "/dev/a", "meters": [{"data_id": 7, "slave": 1}]},
      {"device": "/dev/b", "meters": [{"data_id": 8, "slave": 1}]}]})"),
                            "", &g, &error))
      << error;
}

TEST(GatewayFile, TheFileIsNamedFirst) {
  testing_support::ScratchDir dir;
  // Slave 0 is just below the range of 1 to 247, which gives an error from inside the file for its
  // name to be put in front of.
  dir.write("gw.json",
            R"({"lines": [{"device": "/dev/a", "meters": [{"data_id": 1, "slave": 0}]}]})");
  GatewayConfig g;
  std::string error;
  EXPECT_FALSE(load_gateway_file("gw.json", &g, &error));
  EXPECT_EQ(error, "gw.json: lines[0].meters[0].slave: expected a whole number from 1 to 247");
  EXPECT_FALSE(load_gateway_file("absent.json", &g, &error));
  // Only the start is checked, since the rest is the reason why the file could not be read.
  EXPECT_EQ(error.rfind("absent.json: ", 0), 0u) << error;
}

}  // namespace

// This test stands outside the unnamed namespace but can still call json(), whose name is visible
// in the rest of the same source file.
TEST(GatewayFile, NetworkLinesTakeTheirKindHostAndPort) {
  GatewayConfig g;
  std::string error;
  ASSERT_TRUE(parse_gateway(json(R"({"lines": [
      {"device": "rtu+tcp://127.0.0.1:4001", "connect_timeout_ms": 800,
       "meters": [{"data_id": 1}]},
      {"device": "tcp://localhost:1502", "meters": [{"data_id": 2, "slave": 9}]},
      {"device": "/dev/ttyS1", "meters": [{"data_id": 3}]}]})"),
                            "", &g, &error))
      << error;
  // Asserted, not expected, because the lines are indexed below.
  ASSERT_EQ(g.lines.size(), 3u);
  EXPECT_EQ(g.lines[0].network.kind, LineKind::rtu_over_tcp);
  EXPECT_EQ(g.lines[0].network.port, 4001);
  EXPECT_EQ(g.lines[0].connect_timeout_ms, 800);
  EXPECT_EQ(g.lines[1].network.kind, LineKind::modbus_tcp);
  // The host stays as it was written and is not replaced by the address it resolves to.
  EXPECT_EQ(g.lines[1].network.host, "localhost");
  EXPECT_EQ(g.lines[2].network.kind, LineKind::serial);
}
