#pragma once
// Replies as libmodbus builds them (an implementation we did not write, so that the host's
// framing is checked against another one): an RTU context that writes into a pipe, read
// back as the frame to send.
#include <modbus/modbus.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class ReplyRenderer {
 public:
  ReplyRenderer() = default;
  ~ReplyRenderer();
  ReplyRenderer(const ReplyRenderer&) = delete;
  ReplyRenderer& operator=(const ReplyRenderer&) = delete;

  bool start(std::string* error);
  // The reply of the slave the request names, served from `map`; empty for a broadcast.
  std::vector<std::uint8_t> reply(const std::uint8_t* request, int length, modbus_mapping_t* map);
  std::vector<std::uint8_t> exception(const std::uint8_t* request, unsigned code);
  // `frame` without its CRC, framed again with a good one.
  std::vector<std::uint8_t> reframe(std::vector<std::uint8_t> frame);

 private:
  std::vector<std::uint8_t> drain();

  modbus_t* render_ = nullptr;
  int pipe_[2] = {-1, -1};
};

}  // namespace sim
