#pragma once
// Modbus TCP to a gateway or a meter with a network port. The devices hand over RTU
// requests and get RTU replies: each request goes out in its MBAP form under a transaction
// id of its own, with the slave address as unit id, and the response to it comes back as
// the RTU frame of the same content. A response that does not belong to the request in
// flight (another transaction id, unit id, a protocol id not 0, a length the request's
// reply cannot have) is discarded with its reason and the wait goes on for the right one.
#include <string>
#include <utility>
#include <vector>

#include "mbap_frame.h"
#include "tcp_link.h"

class SMD_API ModbusTcpTransport : public TcpLink {
 public:
  explicit ModbusTcpTransport(TcpConfig config) : TcpLink(std::move(config)) {}

  bool send(const std::uint8_t* frame, std::size_t length) override;
  // The reply to the last request sent, whatever its shape.
  long receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms) override;
  LinkResult receive_reply(std::uint8_t* buffer, std::size_t capacity, const ReplyShape& shape,
                           int timeout_ms) override;
  // Late answers are told apart by their transaction id: nothing to throw away blindly.
  void discard_input() override {}
  std::vector<std::string> take_notes() override;

  // The transaction id of the request in flight.
  std::uint16_t transaction() const { return transaction_; }

 private:
  // Reads exactly `length` bytes by `deadline`; false with the result set.
  bool read_exact(std::uint8_t* buffer, std::size_t length, Clock::time_point deadline,
                  const char* what);
  void discard(const std::string& why);

  std::uint16_t transaction_ = 0;
  std::uint8_t unit_ = 0;
  bool in_flight_ = false;
  std::vector<std::string> notes_;
};
