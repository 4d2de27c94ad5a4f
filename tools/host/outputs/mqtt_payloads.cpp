/*
 * Forms the topics and JSON texts that are published, without any state of its own. Alarms, write
 * results and discovery configs are built as JSON values and written on one line. The state
 * payload is put together by hand so that each number keeps the text it came with. Discovery
 * configs point at the same state and availability topics that meter_topic and
 * service_availability_topic give the publisher, so the two sides agree as long as both use these
 * functions.
 */
#include "mqtt_payloads.h"

#include <json/writer.h>

#include <cstdio>
#include <cstdlib>

#include "signal_labels.h"

namespace {

std::string one_line(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// The text as a JSON number when it is a finite one ("nan" and "inf" are not).
std::string number_or_null(const std::string& text) {
  if (text.empty()) return "null";
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Infinity minus itself and NaN minus itself are both NaN, which never equals 0. A text such as
  // "1e999", which overflows to infinity, therefore becomes null too.
  const bool finite = v - v == 0;
  // Text left over after the number, as in "12abc", also gives null.
  if (*end != '\0' || !finite) return "null";
  return text;
}

std::string object_id(const SignalLabels& s) {
  return s.circuit.empty() ? s.quantity : s.quantity + "_" + s.circuit;
}

}  // namespace

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte above 0x7F would be negative and be taken for a control
    // character below.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string meter_topic(const MqttSettings& s, std::uint32_t data_id, const char* leaf) {
  return s.prefix + "/" + std::to_string(data_id) + "/" + leaf;
}

std::string service_availability_topic(const MqttSettings& s) {
  return s.prefix + "/service/availability";
}

std::string state_payload(const std::string& time, long round, const std::string& state,
                          const std::vector<SignalValue>& values) {
  // A JSON writer would format the doubles anew; joining the texts keeps "0.1" as 0.1. Names and
  // texts go through json_quote, so they cannot break the object. With no values the result ends
  // in "values":{}.
  std::string out = "{\"time\":" + json_quote(time) + ",\"round\":" + std::to_string(round) +
                    ",\"state\":" + json_quote(state) + ",\"values\":{";
  bool first = true;
  for (const SignalValue& v : values) {
    if (!first) out += ',';
    first = false;
    out += json_quote(v.name);
    out += ':';
    out += number_or_null(v.text);
  }
  out += "}}";
  return out;
}

Json::Value alarm_object(const std::string& time, const AlarmChange& alarm) {
  Json::Value v(Json::objectValue);
  v["time"] = time;
  v["alarm_id"] = alarm.alarm_id;
  v["signal"] = alarm.signal;
  v["level"] = alarm.level;
  // Goes out as a JSON string, unlike the values in the state payload.
  v["value"] = alarm.value_text;
  v["text"] = alarm.alarm_text;
  v["state"] = alarm.raised ? "raised" : "cleared";
  return v;
}

std::string alarm_payload(const std::string& time, const AlarmChange& alarm) {
  return one_line(alarm_object(time, alarm));
}

std::string write_result_payload(const WriteResult& result) {
  Json::Value v(Json::objectValue);
  // Present even when null, so a request without an id still gets a result of the same shape.
  v["id"] = result.id;
  v["outcome"] = result.outcome;
  if (!result.reason.empty()) v["reason"] = result.reason;
  if (!result.reply.empty()) v["reply"] = result.reply;
  if (result.command != 0) v["command"] = result.command;
  // Register 0 is a valid address, so -1 stands for none. A refusal leaves it at -1 and carries
  // neither address nor values.
  if (result.address >= 0) {
    v["address"] = result.address;
    Json::Value values(Json::arrayValue);
    for (std::uint16_t x : result.values) values.append(x);
    v["values"] = values;
  }
  return one_line(v);
}

std::vector<DiscoveryMessage> discovery_messages(const MqttSettings& s, std::uint32_t data_id,
                                                 const std::string& device_type) {
  // Ties a meter's sensors to one device. For data id 17 the node is "qm412c_17", and a signal
  // with quantity q and circuit c gets the unique id "qm412c_17_q_c".
  const std::string node = "qm412c_" + std::to_string(data_id);
  Json::Value device(Json::objectValue);
  device["identifiers"].append(node);
  device["name"] = std::to_string(data_id) + " " + device_type;
  device["model"] = device_type;
  Json::Value availability(Json::arrayValue);
  // append returns the new element, so its topic can be set in place.
  availability.append(Json::Value(Json::objectValue))["topic"] = service_availability_topic(s);
  availability.append(Json::Value(Json::objectValue))["topic"] =
      meter_topic(s, data_id, "availability");

  std::vector<DiscoveryMessage> out;
  for (const SignalLabels& signal : measured_signals()) {
    const std::string id = object_id(signal);
    Json::Value c(Json::objectValue);
    c["name"] = signal.signal;
    c["unique_id"] = node + "_" + id;
    c["state_topic"] = meter_topic(s, data_id, "state");
    c["value_template"] = "{{ value_json['values']['" + signal.signal + "'] }}";
    c["availability"] = availability;
    // Both topics must say "online": the service's covers a lost gateway connection, the meter's
    // covers a silent meter.
    c["availability_mode"] = "all";
    c["payload_available"] = "online";
    c["payload_not_available"] = "offline";
    c["device"] = device;
    // Looked up by quantity without the circuit, so one settings entry serves that quantity on
    // every circuit. A quantity with no entry gets a config without these members.
    const auto unit = s.units.find(signal.quantity);
    if (unit != s.units.end()) {
      const DiscoveryUnit& u = unit->second;
      if (!u.unit_of_measurement.empty()) c["unit_of_measurement"] = u.unit_of_measurement;
      if (!u.device_class.empty()) c["device_class"] = u.device_class;
      if (!u.state_class.empty()) c["state_class"] = u.state_class;
    }
    out.push_back({s.discovery_prefix + "/sensor/" + node + "/" + id + "/config", one_line(c)});
  }
  return out;
}
