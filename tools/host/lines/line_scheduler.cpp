/*
 * Polls the meters of one line on a single thread and reports what happens as events on the bus.
 * Each turn reopens the link if it is down, picks the meter due earliest, sleeps until then, runs
 * its read plan and sends its queued writes. Failures travel upward as return values and reasons.
 * A lost link is also marked in lost_: the exchanges set it, the round and write loops stop on it,
 * and serve answers it with a closed link and a line_down event. A line whose meters are done
 * keeps waiting for the stop.
 */
#include "line_scheduler.h"

#include <algorithm>

#include "device_commands.h"
#include "event_bus.h"
#include "meter_sink.h"
#include "meter_slot.h"
#include "modbus_frame.h"
#include "queued_controller.h"
#include "round_values.h"
#include "run_control.h"
#include "serial_port.h"
#include "smd_sp_device.h"
#include "sp_modbus.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The port object is built only to work out the gap from the serial settings; it is never opened
// here.
long gap_of(const LineConfig& c) {
  SerialPort probe(SerialConfig{c.device, c.baud, c.parity, c.stop_bits});
  return probe.frame_gap_us();
}

long longest_response_timeout(const std::vector<MeterSlot*>& meters) {
  long timeout = 0;
  for (const MeterSlot* m : meters) {
    timeout = std::max<long>(timeout, m->settings.response_timeout_ms);
  }
  return timeout;
}

}  // namespace

// The heartbeat's bound is computed from config_ and meters_, so both must stay declared before
// heartbeat_ in the class; the parameter `meters` is already moved from by then.
LineScheduler::LineScheduler(const LineConfig& config, std::vector<MeterSlot*> meters,
                             Transport& link, EventBus& bus, RunControl& run)
    : config_(config),
      meters_(std::move(meters)),
      link_(link),
      bus_(bus),
      run_(run),
      gap_us_(gap_of(config)),
      heartbeat_(line_step_bound(config_, longest_response_timeout(meters_))) {}

// Joining does not ask for a stop: unless the run is stopped, this blocks for as long as the
// thread polls.
LineScheduler::~LineScheduler() {
  join();
}

void LineScheduler::start() {
  thread_ = std::thread([this] { run(); });
}

void LineScheduler::join() {
  if (thread_.joinable()) thread_.join();
}

// Copies the counters and the state as they are now, so callers update them before they build the
// event.
Event LineScheduler::meter_event(const MeterSlot& m, EventKind kind) const {
  Event e;
  e.kind = kind;
  e.line = config_.name;
  e.has_meter = true;
  e.data_id = m.data_id;
  e.round = m.round;
  e.errors = m.errors;
  e.state = m.health.state();
  return e;
}

void LineScheduler::run() {
  heartbeat_.beat();
  const Clock::time_point start = Clock::now();
  // All are due at the same instant, so the first turns follow the order of the list.
  for (MeterSlot* m : meters_) m->next_due = start;
  ever_up_ = link_.is_open();
  if (ever_up_) {
    Event up;
    up.kind = EventKind::line_up;
    up.line = config_.name;
    bus_.publish(up);
  }
  while (!run_.stopped()) {
    if (!keep_open()) break;
    MeterSlot* m = next_meter();
    if (m == nullptr) {
      // Every meter of the line has done its rounds: the others' lines finish theirs.
      heartbeat_.idle();
      if (run_.wait_ms(1000)) break;
      heartbeat_.beat();
      continue;
    }
    heartbeat_.idle();
    // A due time already past returns at once, so an overdue meter is served without a pause.
    if (run_.wait_until(m->next_due)) break;
    heartbeat_.beat();
    serve(*m);
  }
}

// Opens a closed link, waiting between tries; false once stopped.
bool LineScheduler::keep_open() {
  // Starts afresh on each call, so every outage begins with the short delay. With an initial 1000
  // and a cap of 5000 the waits are 1000, 2000, 4000, 5000, 5000 ms.
  long delay = config_.reopen_initial_ms;
  while (!link_.is_open()) {
    heartbeat_.beat();
    if (link_.open()) {
      Event up;
      up.kind = EventKind::line_up;
      up.line = config_.name;
      // The first opening reports 0, even if earlier tries failed, because the line had not been
      // up before.
      up.down_ms = ever_up_ ? ms_between(down_since_, Clock::now()) : 0;
      ever_up_ = true;
      lost_ = false;
      bus_.publish(up);
      // Rounds that fell due while the line was down start now, in turn.
      return true;
    }
    // A stop during the open is no outage, so no line_down is published for it.
    if (link_.last_result().status == LinkStatus::stopped) return false;
    // Set already when lose_line has reported the outage, or after the first failed try here, so
    // one outage gives one line_down.
    if (!lost_) {
      // A line that never opened is down from the start.
      lost_ = true;
      down_since_ = Clock::now();
      Event down;
      down.kind = EventKind::line_down;
      down.line = config_.name;
      down.reason = link_.last_result().text();
      bus_.publish(down);
    }
    heartbeat_.idle();
    if (run_.wait_ms(delay)) return false;
    delay = std::min<long>(delay * 2, config_.reopen_max_ms);
  }
  lost_ = false;
  return true;
}

MeterSlot* LineScheduler::next_meter() {
  // The earliest due of those still to poll; on a tie the one listed first.
  MeterSlot* best = nullptr;
  for (MeterSlot* m : meters_) {
    if (m->reached_goal) continue;
    if (best == nullptr || m->next_due < best->next_due) best = m;
  }
  return best;
}

void LineScheduler::serve(MeterSlot& m) {
  // Taken before the round, since the next due time counts from the start of this one.
  const Clock::time_point started = Clock::now();
  ++m.round;
  m.sink->set_round(m.round);
  int failed_read = 0;
  std::string reason;
  const bool complete = poll_round(m, &failed_read, &reason);
  // A round cut short by the stop is not reported as failed; one that completed just before it
  // still is reported.
  if (run_.stopped() && !complete) return;
  // Comes before lose_line, so the failed round is published ahead of the line_down that explains
  // it.
  round_finished(m, complete, ms_between(started, Clock::now()), failed_read, reason);
  if (lost_) {
    lose_line(lost_reason_);
    // The round counts for nothing: the meter is not to blame for its line.
    m.next_due = Clock::now();
    return;
  }
  // One completed round at any time is enough: after a later failed round the waiting writes are
  // still sent.
  if (m.completed > 0) run_writes(m);
  if (lost_) lose_line(lost_reason_);
  // A goal of 0 means no limit. A meter with writes still waiting is polled for further rounds
  // until its queue is empty at this check.
  if (!m.reached_goal && run_.rounds() > 0 && m.completed >= run_.rounds()) {
    // The run's own mutex is taken inside this one, here and in run_writes, so the order is always
    // writes_mutex first.
    std::lock_guard<std::mutex> lock(m.writes_mutex);
    if (m.writes.empty()) {
      m.reached_goal = true;
      run_.meter_done();
    }
  }
  // With an interval of 1000 ms, a round of 300 ms leaves 700 ms to wait. One of 1500 ms makes the
  // meter due at once, but missed rounds do not pile up, as the next due time counts from the new
  // start.
  m.next_due = started + std::chrono::milliseconds(m.health.next_delay_ms(m.settings.interval_ms));
}

void LineScheduler::round_finished(MeterSlot& m, bool complete, long duration_ms, int read,
                                   const std::string& reason) {
  // Kept for the state event, because round_done and round_failed below overwrite it.
  const MeterState before = m.health.state();
  bool changed = false;
  if (complete) {
    ++m.completed;
    changed = m.health.round_done();
    Event e = meter_event(m, EventKind::round);
    m.values_round = m.round;
    m.values_time = e.time;
    e.duration_ms = duration_ms;
    const std::vector<unsigned char> record = m.sink->latest_record();
    e.values = record_values(record.data(), record.size(), e.time);
    bus_.publish(e);
  } else {
    // A lost line leaves the meter's health as it was, though its round is still published as
    // failed.
    if (!lost_) changed = m.health.round_failed();
    Event e = meter_event(m, EventKind::round_failed);
    e.read = read;
    e.reason = reason;
    bus_.publish(e);
  }
  if (changed) {
    Event s = meter_event(m, EventKind::state);
    s.previous = before;
    s.failures = m.health.failures();
    s.backoff_ms = m.health.period_ms();
    bus_.publish(s);
  }
  // With a limit of 5, the fifth failed round in a row ends the run. The event goes out before
  // give_up stops the threads.
  if (!complete && !lost_ && run_.gives_up(m.health.failures())) {
    Event g = meter_event(m, EventKind::gave_up);
    g.failures = m.health.failures();
    g.reason = std::to_string(g.failures) + " failed rounds in a row, the last: " + reason;
    bus_.publish(g);
    run_.give_up();
  }
}

void LineScheduler::lose_line(const std::string& reason) {
  link_.close();
  // The next line_up measures its down_ms from here.
  down_since_ = Clock::now();
  Event down;
  down.kind = EventKind::line_down;
  down.line = config_.name;
  down.reason = reason;
  bus_.publish(down);
  // lost_ stays set until the line is open again, so keep_open reports no second down.
}

bool LineScheduler::poll_round(MeterSlot& m, int* failed_read, std::string* reason) {
  // Starts as not complete, so an empty read plan counts as a failed round. Each good read
  // overwrites it, and only the value after the last block decides.
  int result = 1;
  const std::vector<ReadRequest>& reads = m.settings.reads;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (run_.stopped() || lost_) return false;
    // Reads are numbered from 1 in events; 0 is left for no particular read, as with writes.
    const int read = static_cast<int>(i + 1);
    if (!exchange_read(m, reads[i], read, &result, reason)) {
      // A block missed would shift every later one: the round is given up, and the next
      // round start realigns the device.
      *failed_read = read;
      return false;
    }
  }
  // The device settles a round when the last block of its plan arrives.
  if (result != 0) {
    *failed_read = static_cast<int>(reads.size());
    *reason = "the device did not complete the round";
    return false;
  }
  return true;
}

LinkResult LineScheduler::exchange(const MeterSlot& m, const std::uint8_t* request,
                                   std::size_t length, const ReplyShape& shape, std::uint8_t* reply,
                                   std::size_t capacity) {
  // When the send fails there is no reply to wait for, and the link's last result carries the
  // cause, a stop included.
  if (!link_.send(request, length)) return link_.last_result();
  return link_.receive_reply(reply, capacity, shape, m.settings.response_timeout_ms);
}

void LineScheduler::before_request() {
  // The silence that ends the last frame, then the line's turnaround gap.
  const auto ready = last_frame_ + std::chrono::microseconds(gap_us_) +
                     std::chrono::milliseconds(config_.turnaround_ms);
  // With a gap of 1750 us and a turnaround of 5 ms, the request may go 6750 us after the last
  // frame. A stop ends the wait early, which is why exchange_read checks for it again.
  if (Clock::now() < ready) run_.wait_until(ready);
}

void LineScheduler::after_frame() {
  // Stamped after failed exchanges too, so a retry after a time-out also keeps the gap.
  last_frame_ = Clock::now();
}

void LineScheduler::link_notes(const MeterSlot& m, int read) {
  for (std::string& note : link_.take_notes()) {
    Event e = meter_event(m, EventKind::link_note);
    e.read = read;
    e.reason = std::move(note);
    bus_.publish(e);
  }
}

void LineScheduler::exchange_failed(MeterSlot& m, int read, int attempt, int tries,
                                    const std::string& reason) {
  // Raised first, so that the event's error count includes this failure.
  ++m.errors;
  Event e = meter_event(m, EventKind::exchange_error);
  e.read = read;
  e.attempt = attempt;
  e.tries = tries;
  e.reason = reason;
  bus_.publish(e);
}

bool LineScheduler::exchange_read(MeterSlot& m, const ReadRequest& request, int read, int* result,
                                  std::string* reason) {
  const std::uint8_t slave = m.settings.slave;
  std::uint8_t frame[8];
  smd::build_read_request(frame, sizeof frame, slave, request.function, request.start,
                          request.count);
  const smd::ResponseExpectation expect{slave, request.function, request.count};
  // With 2 retries a request is sent at most 3 times.
  const int tries = m.settings.retries + 1;
  for (int attempt = 1; attempt <= tries && !run_.stopped(); ++attempt) {
    // Beats on each attempt, so the heartbeat's bound has to cover one attempt and not the whole
    // series of retries.
    heartbeat_.beat();
    before_request();
    if (run_.stopped()) return false;
    // Bytes of a late reply to an earlier request would otherwise be read as the start of this
    // one.
    link_.discard_input();
    // The device sees the request as a monitor on the line does: the first read of the
    // plan starts its round.
    m.device->process(frame, sizeof frame);
    m.modbus->expect_response(expect);
    std::uint8_t response[smd::kMaxAdu];
    const LinkResult link = exchange(m, frame, sizeof frame, {request.function, request.count},
                                     response, sizeof response);
    after_frame();
    link_notes(m, read);
    // Neither an error nor a retry: the stop is not the meter's fault.
    if (link.status == LinkStatus::stopped) return false;
    const long n = static_cast<long>(link.length);
    if (link.line_lost()) {
      // The line is of no more use until reopened: the round ends here.
      *reason = link.text();
      lost_ = true;
      lost_reason_ = *reason;
      exchange_failed(m, read, attempt, tries, *reason);
      return false;
    }
    if (link.status == LinkStatus::timed_out) {
      *reason = "no response";
    } else if (!link.ok()) {
      *reason = link.text();
    } else {
      smd::ReadResponse parsed;
      // The check decides whether to retry, but the device is handed the reply whatever the check
      // says.
      const smd::FrameResult check =
          smd::check_read_response(response, static_cast<std::size_t>(n), expect, &parsed);
      *result = m.device->process(response, static_cast<unsigned int>(n));
      if (check == smd::FrameResult::ok) return true;
      *reason = smd::frame_result_text(check);
      if (check == smd::FrameResult::exception) {
        *reason += " (code " + std::to_string(parsed.exception_code) + ")";
      }
    }
    exchange_failed(m, read, attempt, tries, *reason);
  }
  // Reached when the tries are used up or a stop came between them; `reason` then holds the last
  // failure, if there was one.
  return false;
}

void LineScheduler::run_writes(MeterSlot& m) {
  for (;;) {
    WriteCommand w;
    {
      // Held only to take one command, so other threads can queue more during the exchange; those
      // are sent in this same turn. A lost line leaves the rest queued for a later turn, but not
      // the command already taken.
      std::lock_guard<std::mutex> lock(m.writes_mutex);
      if (m.writes.empty() || run_.stopped() || lost_) return;
      w = m.writes.front();
      m.writes.pop_front();
    }
    const std::vector<unsigned char> input = w.input();
    int size = 0;
    // The device builds the frame and hands it to its controller, which queues it here.
    m.device->DeviceIoControl(w.code(), input.data(), static_cast<int>(input.size()), nullptr, 0,
                              size);
    std::string note;
    std::vector<std::uint8_t> frame;
    while (m.controller->take(&frame)) note = exchange_write(m, frame);
    // Published whether the write worked or not; if the device queued several frames, the note is
    // that of the last one.
    Event e = meter_event(m, EventKind::write);
    e.write =
        WriteDone{w.text, w.code(), w.address, w.values, write_outcome(*m.device), note, w.tag};
    bus_.publish(e);
  }
}

std::string LineScheduler::exchange_write(MeterSlot& m, const std::vector<std::uint8_t>& frame) {
  // Sent once: a write repeated on a lost reply could act twice.
  heartbeat_.beat();
  before_request();
  link_.discard_input();
  std::uint8_t reply[smd::kMaxAdu];
  // The second byte of the frame is its Modbus function code, which tells the link what shape of
  // reply to read.
  const LinkResult link =
      exchange(m, frame.data(), frame.size(), {frame.size() > 1 ? frame[1] : std::uint8_t{0}, 0},
               reply, sizeof reply);
  after_frame();
  link_notes(m, 0);
  const long n = static_cast<long>(link.length);
  const std::uint8_t slave = m.settings.slave;
  std::string note;
  if (!link.ok()) {
    note = link.status == LinkStatus::timed_out ? "no reply" : link.text();
    if (link.line_lost()) {
      lost_ = true;
      lost_reason_ = note;
    }
  } else if (n == 5 && (reply[1] & 0x80) != 0) {
    // An exception reply is a response like any other for the device's parser. Its code
    // counts only when the frame's CRC holds.
    smd::WriteReply parsed;
    const smd::FrameResult check =
        smd::check_write_reply(reply, 5, slave, m.modbus->pending_write_function(), &parsed);
    // The exception code is quoted only from a reply that passed the check as an exception;
    // otherwise the note names what the check found.
    note = check == smd::FrameResult::exception
               ? "exception (code " + std::to_string(parsed.exception_code) + ")"
               : smd::frame_result_text(check);
    m.device->process(reply, 5);
  } else {
    smd::WriteReply parsed;
    const smd::FrameResult check = smd::check_write_reply(
        reply, static_cast<std::size_t>(n), slave, m.modbus->pending_write_function(), &parsed);
    if (check != smd::FrameResult::ok) note = smd::frame_result_text(check);
    // Write replies are 8 bytes, which the device's process would take for a request.
    m.modbus->deliver_write_reply(reply, static_cast<unsigned int>(n));
  }
  // An empty note stands for success. A failed write adds to the errors but leaves the meter's
  // health alone.
  if (!note.empty()) ++m.errors;
  return note;
}
