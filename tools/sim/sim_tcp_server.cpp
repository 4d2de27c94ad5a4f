/*
 * Serves the simulated meters over Modbus TCP by turning each request into the RTU frame the
 * meters understand and their RTU reply back into an MBAP frame. The start call must succeed
 * before serving, since it prepares the renderer, the meters and the listening socket. The accept
 * loop then handles one client at a time, and returning from the client loop is what closes that
 * connection. The last answer sent is kept between requests for the stale fault.
 */
#include "sim_tcp_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "modbus_crc.h"

namespace sim {

TcpServer::TcpServer(std::vector<SimMeter> meters, bool verbose)
    : meters_(std::move(meters)), verbose_(verbose) {}

// The context holds the client's socket and the listener is a descriptor of its own, so each is
// closed separately.
TcpServer::~TcpServer() {
  if (ctx_ != nullptr) {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  if (listener_ >= 0) ::close(listener_);
}

bool TcpServer::start(int port, std::string* error) {
  if (!render_.start(error)) return false;
  for (SimMeter& m : meters_) {
    if (!m.start(error)) return false;
  }
  ctx_ = modbus_new_tcp("127.0.0.1", port);
  if (ctx_ == nullptr) {
    *error = std::string("Modbus TCP: ") + modbus_strerror(errno);
    return false;
  }
  listener_ = modbus_tcp_listen(ctx_, 1);
  if (listener_ < 0) {
    *error =
        "Modbus TCP: listen on 127.0.0.1:" + std::to_string(port) + ": " + modbus_strerror(errno);
    return false;
  }
  // Port 0 lets the system choose, so the real number is read back from the socket.
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
  port_ = ntohs(a.sin_port);
  return true;
}

// The reply must hold at least its two CRC bytes, or the subtraction wraps. A 7-byte reply under
// transaction 0x1234 gives body 5, header 12 34 00 00 00 05 and 11 bytes in all.
std::vector<std::uint8_t> TcpServer::mbap(std::uint16_t transaction,
                                          const std::vector<std::uint8_t>& rtu) {
  // The RTU reply without its CRC: unit id and PDU, after the header's first six bytes.
  const std::size_t body = rtu.size() - 2;
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(transaction >> 8),
                                   static_cast<std::uint8_t>(transaction & 0xFF),
                                   0,
                                   0,
                                   static_cast<std::uint8_t>(body >> 8),
                                   static_cast<std::uint8_t>(body & 0xFF)};
  out.resize(6 + body);
  std::memcpy(out.data() + 6, rtu.data(), body);
  return out;
}

bool TcpServer::serve(const std::atomic<bool>& stop, std::string* error) {
  while (!stop.load()) {
    pollfd p{listener_, POLLIN, 0};
    // The timeout bounds how long a set stop flag goes unnoticed while no client comes.
    const int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    if (r <= 0) continue;
    int s = listener_;
    const int client = modbus_tcp_accept(ctx_, &s);
    if (client < 0) continue;
    if (verbose_) std::fprintf(stderr, "qm412c-sim: Modbus TCP client connected\n");
    serve_client(client, stop);
    modbus_close(ctx_);
  }
  return true;
}

void TcpServer::serve_client(int client, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{client, POLLIN, 0};
    const int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    const int n = modbus_receive(ctx_, query);
    if (n < 0) return;  // the client left, or sent what is no Modbus TCP request
    // Seven header bytes and a function code are the least that can be answered.
    if (n < 8) continue;
    const std::uint16_t transaction = static_cast<std::uint16_t>((query[0] << 8) | query[1]);
    // The same request as it would come over a serial line: unit id as address, the PDU,
    // its CRC; zero-filled to the largest frame, as the line server hands it on.
    std::uint8_t request[256] = {};
    // A 12-byte read request has a 5-byte PDU and becomes an 8-byte RTU frame.
    const std::size_t pdu = static_cast<std::size_t>(n) - 7;
    if (pdu + 3 > sizeof request) continue;
    request[0] = query[6];
    std::memcpy(request + 1, query + 7, pdu);
    const std::uint16_t crc = smd::modbus_crc16(request, pdu + 1);
    request[pdu + 1] = static_cast<std::uint8_t>(crc & 0xFF);
    request[pdu + 2] = static_cast<std::uint8_t>(crc >> 8);
    const int length = static_cast<int>(pdu + 3);
    // Address 0 is a broadcast: every meter acts on it and the answers are discarded.
    if (request[0] == 0) {
      for (SimMeter& m : meters_) m.answer(request, length, render_);
      continue;
    }
    const auto meter = std::find_if(meters_.begin(), meters_.end(),
                                    [&](const SimMeter& m) { return m.slave() == request[0]; });
    if (meter == meters_.end()) continue;
    const Answer a = meter->answer(request, length, render_);
    // A vanishing line has no TCP counterpart here, so it also ends the connection.
    if (a.drop_connection || a.vanish_ms >= 0) {
      std::fprintf(stderr, "qm412c-sim: Modbus TCP connection dropped\n");
      return;
    }
    // No reply to send; the check also keeps the CRC subtraction in mbap from wrapping.
    if (a.reply.size() < 4) continue;
    if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    const std::vector<std::uint8_t> answer = mbap(transaction, a.reply);
    if (a.stale_first) {
      // A late answer: the last one sent, or this one under the transaction id before it.
      const std::vector<std::uint8_t> stale =
          last_answer_.empty() ? mbap(static_cast<std::uint16_t>(transaction - 1), a.reply)
                               : last_answer_;
      // MSG_NOSIGNAL turns a client that has left into an error return instead of a SIGPIPE that
      // would end the process.
      if (::send(client, stale.data(), stale.size(), MSG_NOSIGNAL) < 0) return;
    }
    if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
    // Stored only after a successful send, so a later stale fault repeats a frame that was really
    // handed over.
    last_answer_ = answer;
  }
}

}  // namespace sim
