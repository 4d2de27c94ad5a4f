#pragma once
// One meter as its line serves it: its device (with its own controller and sink), the
// host's Modbus settings the device took, its health and its turn on the line, and the
// writes waiting for the gap after its next round.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "meter_health.h"
#include "modbus_settings.h"
#include "write_command.h"

class MeterSink;
class QueuedController;
class SMDSPDevice;
class SPModbus;

struct MeterSlot {
  explicit MeterSlot(BackoffPolicy policy) : health(policy) {}

  std::uint32_t data_id = 0;
  std::string line;  // the line's name
  std::unique_ptr<MeterSink> sink;
  std::shared_ptr<QueuedController> controller;
  std::unique_ptr<SMDSPDevice> device;
  SPModbus* modbus = nullptr;  // the device's Modbus side
  ModbusSettings settings;

  // The line thread's alone.
  MeterHealth health;
  std::chrono::steady_clock::time_point next_due{};
  long round = 0;         // rounds started
  long completed = 0;     // rounds completed
  long errors = 0;        // failed exchanges
  long values_round = 0;  // the latest completed round, and when it ended
  std::chrono::system_clock::time_point values_time{};
  bool reached_goal = false;  // --rounds: done, polled no more

  // Writes wait here until the meter has completed a round; any thread adds.
  std::mutex writes_mutex;
  std::deque<WriteCommand> writes;
};
