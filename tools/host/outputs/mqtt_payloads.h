#pragma once
// The texts the MQTT output publishes: topics and JSON payloads, formed without a broker.
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "event.h"
#include "output_settings.h"

struct WriteResult {
  Json::Value id;       // the request's own id, null when it had none
  std::string outcome;  // "confirmed", "not confirmed", "no answer", "refused"
  std::string reason;   // why refused; empty otherwise
  std::string reply;    // what the line said of a sent write ("no reply", "exception (code 2)")
  int command = 0;      // 206 or 210; 0 when refused before a command was formed
  int address = -1;
  std::vector<std::uint16_t> values;
};

std::string meter_topic(const MqttSettings& s, std::uint32_t data_id, const char* leaf);
std::string service_availability_topic(const MqttSettings& s);

// {"time", "round", "state", "values": {name: number}}, each number as its shortest text; a
// value that is no finite number is null.
std::string state_payload(const std::string& time, long round, const std::string& state,
                          const std::vector<SignalValue>& values);
// {"time", "alarm_id", "signal", "level", "value", "text", "state": "raised"/"cleared"}.
std::string alarm_payload(const std::string& time, const AlarmChange& alarm);
Json::Value alarm_object(const std::string& time, const AlarmChange& alarm);
std::string write_result_payload(const WriteResult& result);

struct DiscoveryMessage {
  std::string topic;
  std::string payload;
};

// One sensor config per measured signal of the meter, in record order.
std::vector<DiscoveryMessage> discovery_messages(const MqttSettings& s, std::uint32_t data_id,
                                                 const std::string& device_type);

// A JSON string literal of UTF-8 text, non-ASCII bytes kept as they are.
std::string json_quote(const std::string& text);
