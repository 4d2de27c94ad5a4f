#pragma once
// The gateway file: the lines of a gateway (serial or over the network) and the meters on each.
// Everything in it is checked before any line opens; a bad member is named with its path
// ("lines[0].meters[1].slave: ..."), and so are both meters of a clash (the same data id
// anywhere, the same slave on one line).
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "history_settings.h"
#include "network_address.h"
#include "output_settings.h"

struct MeterConfig {
  std::string path;  // "lines[0].meters[1]"
  std::uint32_t data_id = 1;
  int slave = 1;
  int interval_ms = 1000;  // from the start of one round to the start of the next
  // The device's settings ("appSetting", "thresholdSetting", "modbus"); the line's and the
  // meter's own members above are merged into its "modbus" before the device reads it.
  // Meters naming one settings file share one reading of it.
  std::shared_ptr<const Json::Value> settings;
  std::string scenario;       // the simulator's scenario for this meter (with --simulate)
  bool allow_writes = false;  // writes asked for from outside (MQTT); refused unless set
};

struct LineConfig {
  std::string path;  // "lines[0]"
  std::string name;  // in every event of the line; "line1" for the first by default
  // A serial device, or "rtu+tcp://HOST:PORT" / "tcp://HOST:PORT" for a line over the
  // network; `network` then holds its kind, host and port (the host resolved once when
  // the file is read, and again at each connect).
  std::string device = "/dev/ttyS0";
  NetworkAddress network;
  int connect_timeout_ms = 3000;  // a network line's connect
  int baud = 9600;
  char parity = 'N';
  int stop_bits = 1;
  int turnaround_ms = 2;  // before each request, after the 3.5 characters of silence
  int response_timeout_ms = 500;
  int retries = 2;
  int byte_timeout_ms = 50;  // between two bytes of one reply (USB adapters send in bursts)
  bool exclusive = true;     // locked for this process, and the terminal's exclusive mode
  bool rs485 = false;        // the kernel switches the transmitter by RTS
  int rs485_delay_before_ms = 0;
  int rs485_delay_after_ms = 0;
  // A lost line is reopened after reopen_initial_ms, doubling to reopen_max_ms.
  int reopen_initial_ms = 1000;
  int reopen_max_ms = 30000;
  // After backoff_after failed rounds in a row a meter is probed once per period, from
  // backoff_initial_ms doubling to backoff_max_ms; 0 failures: never backed off.
  int backoff_after = 3;
  int backoff_initial_ms = 2000;
  int backoff_max_ms = 60000;
  std::vector<MeterConfig> meters;
};

struct GatewayConfig {
  std::vector<LineConfig> lines;
  HistorySettings history;  // "history": how the store batches, queues and trims
  MqttSettings mqtt;        // "mqtt": off when absent
  MetricsSettings metrics;  // "metrics": off when absent
  std::size_t meter_count() const;
};

// Reads `root` (the file's document); settings and scenario paths are taken relative to
// `base_dir`. False with `error` naming the member.
bool parse_gateway(const Json::Value& root, const std::string& base_dir, GatewayConfig* out,
                   std::string* error);
// Reads the file at `path`; `error` starts with the path.
bool load_gateway_file(const std::string& path, GatewayConfig* out, std::string* error);

// The meter's device settings with the line's and the meter's members in "modbus".
Json::Value device_settings(const LineConfig& line, const MeterConfig& meter);
