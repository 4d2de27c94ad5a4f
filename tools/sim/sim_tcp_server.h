#pragma once
// The simulated meters as a Modbus TCP server on a loopback port: libmodbus's TCP context
// takes each request (MBAP header and PDU); the meter at the unit id answers it as on a
// serial line, and the answer goes back under the request's transaction id. Two faults are
// of this kind of line only: the previous answer sent first under its old transaction id
// (a late answer), and the connection dropped instead of an answer. One client at a time;
// after a client leaves, the next is accepted.
#include <modbus/modbus.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_meter.h"
#include "sim_reply.h"

namespace sim {

class TcpServer {
 public:
  TcpServer(std::vector<SimMeter> meters, bool verbose);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free one).
  bool start(int port, std::string* error);
  int port() const { return port_; }
  // Serves clients until `stop` is set; false on an error of the listening socket.
  bool serve(const std::atomic<bool>& stop, std::string* error);

  const std::vector<SimMeter>& meters() const { return meters_; }

 private:
  // Answers requests of the accepted client until it leaves or a fault drops it.
  void serve_client(int client, const std::atomic<bool>& stop);
  // The MBAP frame of the RTU reply `rtu` under `transaction`.
  static std::vector<std::uint8_t> mbap(std::uint16_t transaction,
                                        const std::vector<std::uint8_t>& rtu);

  std::vector<SimMeter> meters_;
  bool verbose_;
  ReplyRenderer render_;
  modbus_t* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::vector<std::uint8_t> last_answer_;  // the last MBAP answer sent, for the stale fault
};

}  // namespace sim
