#pragma once
// What the outputs know of each meter of the gateway before its first event.
#include <cstdint>
#include <functional>
#include <string>

#include "write_command.h"

struct PublishedMeter {
  std::uint32_t data_id = 0;
  std::string line;
  std::string device_type;
  bool allow_writes = false;  // writes from outside (MQTT, the page) are refused unless set
  int slave = 1;
  int interval_ms = 1000;  // between the starts of two rounds
};

// Hands a write to the meter's line, to be sent between two of its rounds; false with the
// reason when the line cannot take it. Its outcome comes back as a write event.
using WriteSubmitter =
    std::function<bool(std::uint32_t data_id, const WriteCommand& command, std::string* reason)>;
