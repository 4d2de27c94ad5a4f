#pragma once
// The thread that owns the line: it runs the rounds of the read plan (each request and
// each response also handed to the device, with a response time-out and bounded retries)
// and sends queued writes. After every round and every write it stops at a boundary and
// waits until the control thread lets it go on: control commands run only there, since a
// write moves the device's step machine away from the round.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link_status.h"
#include "modbus_settings.h"
#include "reply_length.h"

class HostReport;
class QueuedController;
class SPModbus;
class Transport;

struct Boundary {
  enum Kind { round_done, round_failed, write_done, stopped };
  Kind kind = stopped;
  long round = 0;  // the round's number: every round started counts
  long duration_ms = 0;
  long errors = 0;     // failed exchanges so far
  int read = 0;        // round_failed: the read given up (1-based)
  std::string reason;  // round_failed, write_done: what went wrong; empty when nothing did
};

class LinePoller {
 public:
  LinePoller(SPModbus& device, Transport& line, QueuedController& controller,
             const ModbusSettings& settings, HostReport& report, std::atomic<bool>& stop);
  ~LinePoller();
  LinePoller(const LinePoller&) = delete;
  LinePoller& operator=(const LinePoller&) = delete;

  void start();
  void join();

  // Control thread: the next boundary (blocks until the poller reaches one); after a
  // `stopped` boundary there is no other.
  Boundary next();
  void resume();

 private:
  void run();
  bool poll_round(int* failed_read, std::string* reason);
  bool exchange_read(const ReadRequest& request, int read, int* result, std::string* reason);
  // Sends a request and receives its reply, read to the length the request implies.
  LinkResult exchange(const std::uint8_t* request, std::size_t length, const ReplyShape& shape,
                      std::uint8_t* reply, std::size_t capacity);
  std::string exchange_write(const std::vector<std::uint8_t>& frame);
  void offer(const Boundary& b, bool wait);
  void pause(int ms);

  SPModbus& device_;
  Transport& line_;
  QueuedController& controller_;
  const ModbusSettings settings_;
  HostReport& report_;
  std::atomic<bool>& stop_;
  std::thread thread_;
  long round_ = 0;
  long errors_ = 0;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  Boundary boundary_;
};
