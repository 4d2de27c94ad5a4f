#pragma once
// What the gateway tells its outputs. Every line thread describes what happened as an
// Event and hands it to the EventBus (event_bus.h); each output implements EventSink and
// sees the events in the order they were published.
//
// Members by kind (the others keep their defaults):
//   round          round, duration_ms, errors, values (the meter's round: each signal by
//                  name as float32 and as its shortest text, formed once per round and
//                  shared by every output), state
//   round_failed   round, read (1-based), reason, errors, state
//   exchange_error round, read, attempt, tries, reason
//   state          state, previous, failures (failed rounds in a row), backoff_ms
//   alarm          round, alarm (id, signal, level, value text, alarm text, raised)
//   report         round, signal_id, value
//   write          write (command, address, values, result, outcome note)
//   line_down      reason (the link's own words, the OS error text included)
//   line_up        down_ms (how long the line was down; 0 at the first open)
//   restored       history_id, stored_time, values
//   gave_up        reason, failures
//   link_note      round, read, reason: what the link passed by ("response discarded:
//                  transaction id 6, expected 7"), in every output
//   note           reason: a remark for people (text output only)
// `line` names the line, `data_id` the meter (has_meter false for line events), `time` is
// the wall-clock time the event was formed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class EventKind {
  round,
  round_failed,
  exchange_error,
  state,
  alarm,
  report,
  write,
  line_down,
  line_up,
  restored,
  gave_up,
  link_note,
  note,
};

// A meter's state: answering at its interval, probed once per back-off period after
// failed rounds, or not answering at all for longer than the back-off cap.
enum class MeterState { online, backoff, offline };

const char* event_kind_name(EventKind kind);
const char* meter_state_name(MeterState state);

struct SignalValue {
  std::string name;  // the snapshot's key, UTF-8
  float value = 0;   // as the meter sent it (a ratio: the uint16 as float)
  std::string text;  // the shortest decimal text that reads back to `value`
};

// One completed round's values, formed once and shared by every output.
struct RoundValues {
  std::chrono::system_clock::time_point time;  // the round's end
  std::vector<SignalValue> values;             // in the snapshot's key order
  std::string update_time;                     // the device's own stamp ("更新时间")
};

struct AlarmChange {
  std::string alarm_id;
  std::string signal;
  int level = 0;
  std::string value_text;
  std::string alarm_text;  // empty on a clear
  bool raised = false;
};

struct WriteDone {
  std::string text;  // as asked: "4200=5"
  int command = 0;   // 206 or 210
  std::uint16_t address = 0;
  std::vector<std::uint16_t> values;
  int result = -1;        // 1 confirmed, 3 not confirmed, -1 no answer
  std::string note;       // what the line said ("no reply", "exception (code 2)"), if anything
  std::uint64_t tag = 0;  // the request's, as submitted
};

struct Event {
  EventKind kind = EventKind::round;
  std::string line;
  bool has_meter = false;
  std::uint32_t data_id = 0;
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();

  long round = 0;
  long duration_ms = 0;
  long errors = 0;
  int read = 0;
  int attempt = 0;
  int tries = 0;
  std::string reason;

  MeterState state = MeterState::online;
  MeterState previous = MeterState::online;
  long failures = 0;
  long backoff_ms = 0;
  long down_ms = 0;

  std::shared_ptr<const RoundValues> values;
  AlarmChange alarm;
  std::string signal_id;
  float value = 0;
  WriteDone write;
  long long history_id = 0;
  std::string stored_time;
};

// An output. `deliver` runs on the output's own thread for a queued output, so a slow
// one holds back nothing but itself.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const Event& event) = 0;
  // Called once after the last event, on the same thread as `deliver`.
  virtual void finish() {}
};
