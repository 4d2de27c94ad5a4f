#pragma once
// The thread that owns one line (serial, or over the network) and every meter on it. One exchange
// at a time: before each request the line keeps the 3.5 characters of silence after the last frame
// and then the line's turnaround gap. The meters take turns by their next due time; each
// runs a whole round (the read plan, each request and response also handed to its device,
// with the response time-out and bounded retries), then its waiting writes, and is due
// again one interval (or, backed off, one back-off period) after the round's start.
// A link that is lost (hang-up, I/O error, vanished device) is closed and opened again
// after a delay doubling to a cap; its meters resume with their next round.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "event.h"
#include "gateway_file.h"
#include "line_heartbeat.h"
#include "link_status.h"
#include "reply_length.h"

class EventBus;
class RunControl;
class Transport;

struct MeterSlot;
struct ReadRequest;

class LineScheduler {
 public:
  // `link` is opened already, or is opened by the thread (a line that may start down).
  LineScheduler(const LineConfig& config, std::vector<MeterSlot*> meters, Transport& link,
                EventBus& bus, RunControl& run);
  ~LineScheduler();
  LineScheduler(const LineScheduler&) = delete;
  LineScheduler& operator=(const LineScheduler&) = delete;

  void start();
  void join();
  // Read by the main loop, which feeds the service watchdog only while every line is healthy.
  const LineHeartbeat& heartbeat() const { return heartbeat_; }
  const std::string& name() const { return config_.name; }

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  bool keep_open();
  MeterSlot* next_meter();  // null: every meter has done its rounds
  void serve(MeterSlot& m);
  bool poll_round(MeterSlot& m, int* failed_read, std::string* reason);
  bool exchange_read(MeterSlot& m, const ReadRequest& request, int read, int* result,
                     std::string* reason);
  void exchange_failed(MeterSlot& m, int read, int attempt, int tries, const std::string& reason);
  void run_writes(MeterSlot& m);
  std::string exchange_write(MeterSlot& m, const std::vector<std::uint8_t>& frame);
  // Sends a request and receives its reply, read to the length the request implies.
  LinkResult exchange(const MeterSlot& m, const std::uint8_t* request, std::size_t length,
                      const ReplyShape& shape, std::uint8_t* reply, std::size_t capacity);
  void before_request();
  void after_frame();
  void lose_line(const std::string& reason);
  // Tells what the link threw away during the last exchange.
  void link_notes(const MeterSlot& m, int read);
  void round_finished(MeterSlot& m, bool complete, long duration_ms, int read,
                      const std::string& reason);
  Event meter_event(const MeterSlot& m, EventKind kind) const;

  const LineConfig config_;
  std::vector<MeterSlot*> meters_;
  Transport& link_;
  EventBus& bus_;
  RunControl& run_;
  std::thread thread_;
  const long gap_us_;  // the 3.5 characters of silence
  LineHeartbeat heartbeat_;
  Clock::time_point last_frame_{};
  bool lost_ = false;  // the link failed during the current exchange
  std::string lost_reason_;
  Clock::time_point down_since_{};
  bool ever_up_ = false;
};
