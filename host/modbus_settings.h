#pragma once
// The host's own settings of a Modbus RTU device: the serial line and the read plan of one
// polling round. They come from the member "modbus" of the device's JSON settings; every
// member is optional and has the default given here.
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

struct ReadRequest {
  std::uint8_t function = 3;
  std::uint16_t start = 0;
  std::uint16_t count = 0;
};

struct ModbusSettings {
  std::string port = "/dev/ttyS0";
  int baud = 9600;
  char parity = 'N';  // "none", "even" or "odd" in the settings
  int stop_bits = 1;
  std::uint8_t slave = 1;
  // The default plan of one round: circuits 1 to 4, voltages and frequency, ratios.
  std::vector<ReadRequest> reads = {{3, 4000, 40}, {3, 4040, 40}, {3, 4080, 40},
                                    {3, 4120, 40}, {3, 4160, 8},  {3, 4168, 13}};
  int response_timeout_ms = 500;
  int byte_timeout_ms = 50;  // between two bytes of one reply (USB adapters deliver in bursts)
  int retries = 2;
  int pause_ms = 20;       // between a response and the next request
  int interval_ms = 1000;  // from the start of one round to the start of the next
};

// Reads `modbus` (null: all defaults) into `out`. On a bad or unknown member it returns
// false and names the member, as "modbus.baud: ...", in `error`; `out` is then unchanged.
bool parse_modbus_settings(const Json::Value& modbus, ModbusSettings* out, std::string* error);
