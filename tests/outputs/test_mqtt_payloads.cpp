// What the MQTT output publishes, formed without a broker: the state with UTF-8 keys and
// shortest float32 texts, alarms, write results, and Home Assistant discovery configs with
// the keys Home Assistant documents for an MQTT sensor.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <set>

#include "mqtt_payloads.h"
#include "output_events.h"
#include "round_values.h"
#include "signal_labels.h"

namespace {

using outputs_test::parse_json;

MqttSettings settings() {
  MqttSettings s;
  s.enabled = true;
  s.units["voltage_a"] = {"V", "voltage", "measurement"};
  s.units["power_factor_total"] = {"", "power_factor", "measurement"};
  return s;
}

TEST(MqttPayloads, StateKeepsUtf8KeysAndShortestTexts) {
  const float v = 220.1f;
  const std::vector<SignalValue> values = {
      {"A相电压", v, shortest_text(v)},
      {"PT", 100.0f, shortest_text(100.0f)},
      {"频率", std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  const std::string text = state_payload("2026-03-05T07:04:09.120+08:00", 12, "online", values);
  EXPECT_EQ(text,
            "{\"time\":\"2026-03-05T07:04:09.120+08:00\",\"round\":12,\"state\":\"online\","
            "\"values\":{"
            "\"A相电压\":220.1,\"PT\":100,\"频率\":null}}");
  EXPECT_EQ(static_cast<float>(parse_json(text)["values"]["A相电压"].asDouble()), v);
}

TEST(MqttPayloads, AlarmAndWriteResult) {
  AlarmChange a;
  a.alarm_id = "0418101001";
  a.signal = "A相电压";
  a.level = 2;
  a.value_text = "253.5";
  a.alarm_text = "当前值253.5高于阈值:250";
  a.raised = true;
  EXPECT_EQ(alarm_payload("T", a),
            "{\"alarm_id\":\"0418101001\",\"level\":2,\"signal\":\"A相电压\",\"state\":\"raised\","
            "\"text\":\"当前值253.5高于阈值:250\",\"time\":\"T\",\"value\":\"253.5\"}");
  WriteResult w;
  w.id = "req-1";
  w.outcome = "confirmed";
  w.command = 206;
  w.address = 4200;
  w.values = {5};
  EXPECT_EQ(write_result_payload(w),
            "{\"address\":4200,\"command\":206,\"id\":\"req-1\",\"outcome\":\"confirmed\","
            "\"values\":[5]}");
  WriteResult refused;
  refused.outcome = "refused";
  refused.reason = "writes are not allowed for this meter";
  EXPECT_EQ(write_result_payload(refused),
            "{\"id\":null,\"outcome\":\"refused\",\"reason\":\"writes are not allowed for this "
            "meter\"}");
}

// What Home Assistant's MQTT sensor and discovery require of each config: the state topic;
// a unique id, without which discovery does not register the entity with its device; the
// device's identifiers; availability entries each with a topic.
TEST(MqttDiscovery, EveryConfigHasTheDocumentedKeys) {
  struct Key {
    const char* path;  // member, or member.sub
    Json::ValueType type;
  };
  const Key required[] = {
      {"state_topic", Json::stringValue},
      {"unique_id", Json::stringValue},
      {"name", Json::stringValue},
      {"value_template", Json::stringValue},
      {"device", Json::objectValue},
      {"device.identifiers", Json::arrayValue},
      {"device.name", Json::stringValue},
      {"availability", Json::arrayValue},
      {"availability_mode", Json::stringValue},
  };
  const MqttSettings s = settings();
  const auto messages = discovery_messages(s, 17, "halvik_presk_qm412c");
  ASSERT_EQ(messages.size(), measured_signals().size());
  std::set<std::string> unique_ids, topics;
  for (const DiscoveryMessage& m : messages) {
    const Json::Value c = parse_json(m.payload);
    for (const Key& k : required) {
      const std::string path = k.path;
      const std::size_t dot = path.find('.');
      const Json::Value& v =
          dot == std::string::npos ? c[path] : c[path.substr(0, dot)][path.substr(dot + 1)];
      EXPECT_EQ(v.type(), k.type) << m.topic << " " << path;
    }
    for (const Json::Value& a : c["availability"]) EXPECT_TRUE(a["topic"].isString()) << m.topic;
    EXPECT_EQ(c["state_topic"].asString(), "qm412c/17/state");
    EXPECT_EQ(c["device"]["name"].asString(), "17 halvik_presk_qm412c");
    // <discovery prefix>/sensor/<node id>/<object id>/config, ids of [a-zA-Z0-9_-] only.
    const std::string prefix = "homeassistant/sensor/qm412c_17/";
    ASSERT_EQ(m.topic.compare(0, prefix.size(), prefix), 0) << m.topic;
    const std::string object = m.topic.substr(prefix.size(), m.topic.size() - prefix.size() - 7);
    EXPECT_EQ(m.topic.substr(m.topic.size() - 7), "/config");
    EXPECT_EQ(object.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos)
        << object;
    unique_ids.insert(c["unique_id"].asString());
    topics.insert(m.topic);
  }
  EXPECT_EQ(unique_ids.size(), messages.size()) << "unique ids repeat";
  EXPECT_EQ(topics.size(), messages.size());
}

TEST(MqttDiscovery, UnitsFromTheTableOnlyAndIdsStable) {
  const MqttSettings s = settings();
  const auto messages = discovery_messages(s, 17, "halvik_presk_qm412c");
  Json::Value voltage, pf, current;
  for (const DiscoveryMessage& m : messages) {
    const Json::Value c = parse_json(m.payload);
    if (c["name"] == "A相电压") voltage = c;
    if (c["name"] == "第2回路总功率因数") pf = c;
    if (c["name"] == "第3回路A相电流") current = c;
  }
  EXPECT_EQ(voltage["unique_id"].asString(), "qm412c_17_voltage_a");
  EXPECT_EQ(voltage["unit_of_measurement"].asString(), "V");
  EXPECT_EQ(voltage["device_class"].asString(), "voltage");
  EXPECT_EQ(voltage["value_template"].asString(), "{{ value_json['values']['A相电压'] }}");
  EXPECT_EQ(pf["unique_id"].asString(), "qm412c_17_power_factor_total_2");
  EXPECT_FALSE(pf.isMember("unit_of_measurement"));
  EXPECT_EQ(pf["device_class"].asString(), "power_factor");
  // Not in the table: no unit and no class, the meter's units being its own.
  EXPECT_EQ(current["unique_id"].asString(), "qm412c_17_current_a_3");
  EXPECT_FALSE(current.isMember("unit_of_measurement"));
  EXPECT_FALSE(current.isMember("device_class"));
  // The same meter gives the same configs in every run.
  const auto again = discovery_messages(s, 17, "halvik_presk_qm412c");
  ASSERT_EQ(again.size(), messages.size());
  for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].payload, messages[i].payload);
}

}  // namespace
