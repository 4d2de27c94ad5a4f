#pragma once
#include <cstdint>

#include "smd_api.h"

// The host's Modbus RTU context: the framing operations that devices share.
class SMD_API ModbusContext {
 public:
  // Writes the CRC-16 of the first `length` bytes of `msg` right after them, low byte first
  // (wire order), and returns the finished length. `msg` must hold length + 2 bytes.
  int finish_message(unsigned char* msg, int length) const;
};
