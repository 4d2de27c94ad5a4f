#pragma once
// A byte link over one TCP connection, the common part of the network transports. open()
// resolves the host anew and connects within the connect time-out; the connection has
// keepalive on and a user time-out, so that a peer gone silent (a cable pulled, a server
// powered off) ends in an error instead of a wait for ever. A refused connect, a reset
// or a peer that closed the connection are failures whose line_lost() is true: the owner
// closes the link and opens it again later, as it does a serial line that drops out.
// Every wait watches the stop signal.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "network_address.h"
#include "smd_api.h"
#include "transport.h"

struct TcpConfig {
  NetworkAddress address;
  int connect_timeout_ms = 3000;
  int byte_timeout_ms = 50;  // between two pieces of one reply
  // An idle connection is probed after keepalive_idle_s, every keepalive_interval_s, and
  // given up after keepalive_count probes unanswered.
  int keepalive_idle_s = 5;
  int keepalive_interval_s = 2;
  int keepalive_count = 3;
  // Data sent and not acknowledged for this long ends the connection.
  int user_timeout_ms = 10000;
};

class SMD_API TcpLink : public Transport {
 public:
  explicit TcpLink(TcpConfig config);
  ~TcpLink() override;
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  bool open() override;
  void close() override;
  bool is_open() const override;
  // Drops the bytes the connection holds unread.
  void discard_input() override { drop_input(); }

  const TcpConfig& config() const { return config_; }

 protected:
  using Clock = std::chrono::steady_clock;
  enum class Wait { ready, timed_out, stopped, failed };

  // Writes all of `data`; false with the result set.
  bool write_all(const std::uint8_t* data, std::size_t length);
  // Reads what is there (up to `capacity`) once something is, waiting until `deadline`.
  // Returns the bytes read; 0 with the result set (timed_out, stopped, or the line lost).
  std::size_t read_some(std::uint8_t* buffer, std::size_t capacity, Clock::time_point deadline);
  std::string where() const;
  void drop_input();

 private:
  Wait wait_until(short events, Clock::time_point deadline);
  LinkResult os_failure(const char* what, int error) const;
  bool connect_to(const void* address, unsigned length, Clock::time_point deadline,
                  LinkResult* failure);

  TcpConfig config_;
  int fd_ = -1;
};
