#pragma once
// The gateway file's "mqtt" and "metrics" members: what the two outputs need to start.
// Both are off unless their member is there.
#include <json/value.h>

#include <map>
#include <string>

// A Home Assistant sensor's unit and classes, for every signal of one quantity.
struct DiscoveryUnit {
  std::string unit_of_measurement;  // empty: none sent
  std::string device_class;
  std::string state_class;
};

struct MqttSettings {
  bool enabled = false;
  std::string url;  // as given, for messages
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string ca_file;
  std::string client_id = "qm412c-gateway";
  std::string username;
  std::string password_file;
  std::string password;  // read from password_file; never printed
  std::string prefix = "qm412c";
  int qos = 1;
  std::size_t queue_limit = 1000;  // alarms and write results held while the broker is away
  int keepalive_s = 30;
  bool discovery = true;
  std::string discovery_prefix = "homeassistant";
  // By quantity field name ("voltage_a", "current_a", ...).
  std::map<std::string, DiscoveryUnit> units;
};

struct MetricsSettings {
  bool enabled = false;
  std::string address = "127.0.0.1";
  int port = 9412;  // 0: one the system picks, named at start
  // The commissioning page takes writes (for meters that allow them) only with this token.
  std::string write_token_file;
  std::string write_token;  // read from write_token_file; never printed
};

// Each returns false with `error` naming the member by its path ("mqtt.qos: ...").
// `member` may be null (absent): the output stays off.
bool parse_mqtt_settings(const Json::Value& member, MqttSettings* out, std::string* error);
bool parse_metrics_settings(const Json::Value& member, MetricsSettings* out, std::string* error);

// Reads the password file into `settings.password` (one line; a final line feed is not
// part of it). `warning` is set when others than the owner may read the file.
bool read_mqtt_password(MqttSettings* settings, std::string* warning, std::string* error);
// The same for the page's write token.
bool read_write_token(MetricsSettings* settings, std::string* warning, std::string* error);
