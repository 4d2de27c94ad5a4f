// The manual shows what the outputs publish: these runs make the samples it shows
// (tests/outputs/sample-*.txt, each shown in README.md byte for byte), and the sample
// gateway file in share/ is one the gateway takes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "gateway_file.h"
#include "metrics_output.h"
#include "mqtt_payloads.h"
#include "output_events.h"
#include "real_servers.h"

namespace {

// Builds the texts that the manual shows and compares them with the sample files in the source
// tree. sample_round and sample_alarm make fixed events, which go through MetricsOutput for the
// scrape and through the payload functions for the MQTT messages. The ReadmeSamples fixture holds
// the time zone still meanwhile, since times are part of the text. A last test loads the sample
// gateway file with the gateway's own loader.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Paths start at the source directory given by the build, so the tests do not depend on where they
// are run from.
std::string source(const std::string& relative) {
  return std::string(QM412C_SOURCE_DIR) + "/" + relative;
}

// A fixed instant: with the clock's time the texts would differ from the sample files at each run.
const auto kRoundTime = std::chrono::system_clock::time_point(std::chrono::seconds(1781942400));

// The samples show times at UTC, whatever the machine's zone.
class ReadmeSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied now, because the setenv below may overwrite the text that tz points to.
    if (had_tz_) tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // An unset TZ and an empty one can mean different zones to the C library, so tz_ alone could not
  // tell TearDown what to restore.
  bool had_tz_ = false;
  std::string tz_;
};

// Used for the scrape and for the state message, so both samples show the same round.
Event sample_round() {
  Event e = outputs_test::round_event(
      17, 230.1f, kRoundTime, {{"频率", 50.02f, "50.02"}, {"第1回路A相电流", 5.25f, "5.25"}});
  e.line = "line1";
  e.round = 42;
  e.duration_ms = 540;
  return e;
}

// The alarm carries its value as text of its own; the 253.5 is not taken from sample_round, whose
// voltage is 230.1.
Event sample_alarm() {
  Event e = outputs_test::meter_event(EventKind::alarm, 17, "line1");
  e.time = kRoundTime;
  e.alarm = {"0418101001", "A相电压", 2, "253.5", "当前值253.5高于阈值:250", true};
  return e;
}

TEST_F(ReadmeSamples, TheScrapeShownIsWhatTheEndpointServes) {
  MetricsOutput metrics({{17, "line1", "halvik_presk_qm412c", true}});
  Event up;
  up.kind = EventKind::line_up;
  up.line = "line1";
  metrics.deliver(up);
  metrics.deliver(sample_round());
  metrics.deliver(sample_alarm());
  Event write = outputs_test::meter_event(EventKind::write, 17, "line1");
  write.write.result = 1;
  metrics.deliver(write);
  // The MQTT figures come from a callback with fixed arguments, so the sample needs no broker.
  metrics.add_source([] { return mqtt_metrics_text(true, 1, 0); });
  const std::string text = metrics.render();
  EXPECT_EQ(text, read_text(source("tests/outputs/sample-scrape.txt")));
  EXPECT_EQ(outputs_test::promtool_problems(text), "");
}

TEST_F(ReadmeSamples, TheMessagesShownAreWhatTheOutputPublishes) {
  MqttSettings s;
  // One quantity gets a unit, the one whose discovery message is shown below.
  s.units["voltage_a"] = {"V", "voltage", "measurement"};
  const std::vector<DiscoveryMessage> discovery = discovery_messages(s, 17, "halvik_presk_qm412c");
  const Event round = sample_round();
  WriteResult confirmed;
  confirmed.id = "w-1";
  confirmed.outcome = "confirmed";
  confirmed.command = 206;
  confirmed.address = 4200;
  confirmed.values = {5};
  WriteResult refused;
  refused.id = "w-2";
  refused.outcome = "refused";
  refused.reason = "writes are not allowed for this meter";
  std::string text;
  // One line per message: topic, two spaces, payload. The order of the calls below is the order of
  // the lines in the sample file, so moving a call means changing that file too.
  const auto show = [&text](const std::string& topic, const std::string& payload) {
    text += topic + "  " + payload + "\n";
  };
  show(meter_topic(s, 17, "state"),
       state_payload(iso8601(kRoundTime), round.round, "online", round.values->values));
  show(meter_topic(s, 17, "availability"), "online");
  show(service_availability_topic(s), "online");
  show(meter_topic(s, 17, "alarm"), alarm_payload(iso8601(kRoundTime), sample_alarm().alarm));
  // Written out by hand, because this is the message a client sends in. The confirmed result below
  // answers it, with the same id, address and value.
  show(meter_topic(s, 17, "write"), R"({"id": "w-1", "address": 4200, "values": [5]})");
  show(meter_topic(s, 17, "write/result"), write_result_payload(confirmed));
  show(meter_topic(s, 17, "write/result"), write_result_payload(refused));
  for (const DiscoveryMessage& m : discovery) {
    // Discovery messages for other quantities are left out to keep the sample short. The slashes
    // match a whole topic level, so a longer name that begins with voltage_a does not slip in.
    if (m.topic.find("/voltage_a/") != std::string::npos) show(m.topic, m.payload);
  }
  EXPECT_EQ(text, read_text(source("tests/outputs/sample-mqtt.txt")));
}

TEST_F(ReadmeSamples, TheSampleGatewayFileIsTaken) {
  GatewayConfig g;
  std::string error;
  ASSERT_TRUE(load_gateway_file(source("share/gateway-publish.json"), &g, &error)) << error;
  EXPECT_TRUE(g.mqtt.enabled);
  EXPECT_TRUE(g.mqtt.discovery);
  EXPECT_TRUE(g.metrics.enabled);
  EXPECT_EQ(g.metrics.address, "127.0.0.1");
  // A unit for each quantity that has one; power factors and ratios have none.
  EXPECT_EQ(g.mqtt.units.at("voltage_a").unit_of_measurement, "V");
  // at() throws when the key is missing, so power_factor_total must have an entry in the file,
  // while pt_ratio must have none.
  EXPECT_EQ(g.mqtt.units.at("power_factor_total").unit_of_measurement, "");
  EXPECT_EQ(g.mqtt.units.count("pt_ratio"), 0u);
}

}  // namespace
