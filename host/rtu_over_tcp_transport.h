#pragma once
// Modbus RTU frames, CRC and all, over TCP to a serial device server: the bytes go to the
// server's serial port as they are. A reply is read to the length its request implies,
// allowing the byte time-out between pieces (the server passes the line's bytes on in
// pieces of its own choosing); a reply that does not fit its request ends at that silence.
#include <utility>

#include "tcp_link.h"

class SMD_API RtuOverTcpTransport : public TcpLink {
 public:
  explicit RtuOverTcpTransport(TcpConfig config) : TcpLink(std::move(config)) {}

  bool send(const std::uint8_t* frame, std::size_t length) override;
  long receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms) override;
  LinkResult receive_reply(std::uint8_t* buffer, std::size_t capacity, const ReplyShape& shape,
                           int timeout_ms) override;

 private:
  LinkResult read_frame(std::uint8_t* buffer, std::size_t capacity, const ReplyShape* shape,
                        int timeout_ms);
};
