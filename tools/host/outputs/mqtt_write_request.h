#pragma once
// A write asked for over MQTT: {"id", "address", "values"} on "<prefix>/<data id>/write".
// Checked whole before anything is sent: a request of the wrong shape is refused with the
// member named, never partly carried out.
#include <json/value.h>

#include <string>

#include "write_command.h"

struct MqttWriteRequest {
  Json::Value id;  // echoed on the result; null when the request gave none
  WriteCommand command;
};

// Payloads above this are refused unread.
constexpr std::size_t kMaxWriteRequestBytes = 4096;

// False with `reason` naming what is wrong; `out->id` is set whenever the payload was an
// object with a usable "id", so that even a refusal can be matched to its request.
bool parse_mqtt_write_request(const std::string& payload, MqttWriteRequest* out,
                              std::string* reason);
