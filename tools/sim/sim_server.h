#pragma once
// The simulated line's Modbus RTU server: it cuts requests out of the byte stream, checks
// their CRC, hands each to the meter at its address (a request for an address no meter has
// gets no answer, as on a real bus) and puts the answer on the line at the wire's pace.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_line.h"
#include "sim_meter.h"
#include "sim_reply.h"
#include "sim_wire.h"

namespace sim {

// The length of the request at the head of `frame`: 0 while too few bytes have come to
// know it, -1 for a function whose length cannot be known.
int request_length(const std::uint8_t* frame, std::size_t have);

class LineServer {
 public:
  LineServer(std::vector<SimMeter> meters, WireTiming wire, bool verbose);

  bool start(std::string* error);
  // Answers requests on `line` until `stop` is set; false on a line error.
  bool serve(SimLine& line, const std::atomic<bool>& stop, std::string* error);

  const std::vector<SimMeter>& meters() const { return meters_; }

 private:
  // What to do with the request in front of the buffer: 0 wait for more, else its length.
  std::size_t complete_request(Clock::time_point now);
  bool handle(SimLine& line, const std::uint8_t* request, std::size_t length,
              Clock::time_point arrived, const std::atomic<bool>& stop, std::string* error);
  bool vanish(SimLine& line, int ms, const std::atomic<bool>& stop, std::string* error);

  std::vector<SimMeter> meters_;
  WireTiming wire_;
  bool verbose_;
  ReplyRenderer render_;
  std::vector<std::uint8_t> pending_;  // bytes received, not yet a request
  Clock::time_point first_byte_;       // when the request in front began to arrive
  Clock::time_point last_byte_;
};

}  // namespace sim
