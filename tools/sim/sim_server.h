#pragma once
// The simulated meter's Modbus RTU server: libmodbus receives each request and builds each
// reply; a fault from the scenario then drops, corrupts, cuts, delays or alters the reply
// before it goes on the line.
#include <modbus/modbus.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_scenario.h"

namespace sim {

class MeterServer {
 public:
  MeterServer(Scenario scenario, bool verbose);
  ~MeterServer();
  MeterServer(const MeterServer&) = delete;
  MeterServer& operator=(const MeterServer&) = delete;

  // Prepares the register map and the reply renderer; `line` is connected (or has its
  // descriptor set) and stays the caller's.
  bool start(modbus_t* line, std::string* error);
  // Answers requests until `stop` is set; false on a line error.
  bool serve(const std::atomic<bool>& stop, std::string* error);

  int rounds() const { return round_; }

 private:
  void handle(const std::uint8_t* request, int length);
  std::vector<std::uint8_t> drain_renderer();
  void refresh(int round);

  Scenario scenario_;
  bool verbose_;
  modbus_t* line_ = nullptr;
  modbus_t* render_ = nullptr;  // an RTU context that writes into a pipe
  int pipe_[2] = {-1, -1};
  modbus_mapping_t* map_ = nullptr;
  int round_ = 0;
};

}  // namespace sim
