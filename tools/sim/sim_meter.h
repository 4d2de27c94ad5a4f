#pragma once
// One simulated meter on the line: its register map, its rounds and the faults of its
// scenario, turned into what goes back on the line for each request addressed to it.
#include <modbus/modbus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim_reply.h"
#include "sim_scenario.h"

namespace sim {

struct Answer {
  std::vector<std::uint8_t> reply;  // empty: nothing is sent
  int delay_ms = 0;                 // before the reply
  std::size_t pause_after = 0;      // with pause_ms: the reply stops this many bytes in
  int pause_ms = 0;
  int vanish_ms = -1;  // >= 0: instead of a reply the line goes away for this long
  // Modbus TCP only (a serial line has neither): a stale answer before this one, or the
  // connection dropped instead of an answer.
  bool stale_first = false;
  bool drop_connection = false;
};

class SimMeter {
 public:
  SimMeter(Scenario scenario, bool verbose);
  ~SimMeter();
  SimMeter(SimMeter&& other) noexcept;
  SimMeter(const SimMeter&) = delete;
  SimMeter& operator=(const SimMeter&) = delete;
  SimMeter& operator=(SimMeter&&) = delete;

  bool start(std::string* error);
  int slave() const { return scenario_.slave; }
  int rounds() const { return round_; }

  // The answer to a request with a good CRC addressed to this meter (or broadcast).
  Answer answer(const std::uint8_t* request, int length, ReplyRenderer& render);

 private:
  void refresh(int round);

  Scenario scenario_;
  bool verbose_;
  modbus_mapping_t* map_ = nullptr;
  int round_ = 0;
};

}  // namespace sim
