#include "line_poller.h"

#include <chrono>

#include "host_report.h"
#include "modbus_frame.h"
#include "queued_controller.h"
#include "sp_modbus.h"
#include "transport.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(50);  // how soon a stop is seen

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}
}  // namespace

LinePoller::LinePoller(SPModbus& device, Transport& line, QueuedController& controller,
                       const ModbusSettings& settings, HostReport& report, std::atomic<bool>& stop)
    : device_(device),
      line_(line),
      controller_(controller),
      settings_(settings),
      report_(report),
      stop_(stop) {}

LinePoller::~LinePoller() {
  join();
}

void LinePoller::start() {
  thread_ = std::thread([this] { run(); });
}

void LinePoller::join() {
  if (thread_.joinable()) thread_.join();
}

Boundary LinePoller::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return pending_; });
  return boundary_;
}

void LinePoller::resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = false;
  }
  cv_.notify_all();
}

void LinePoller::offer(const Boundary& b, bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  boundary_ = b;
  pending_ = true;
  cv_.notify_all();
  if (!wait) return;
  // The control thread resumes every boundary it takes, also when it stops the host.
  cv_.wait(lock, [this] { return !pending_; });
}

void LinePoller::pause(int ms) {
  if (ms <= 0) return;
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop_.load()) {
    const auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kSlice));
  }
}

void LinePoller::run() {
  while (!stop_.load()) {
    const auto started = Clock::now();
    report_.set_round(++round_);
    int failed_read = 0;
    std::string reason;
    const bool complete = poll_round(&failed_read, &reason);
    if (stop_.load() && !complete) break;
    Boundary b;
    b.kind = complete ? Boundary::round_done : Boundary::round_failed;
    b.round = round_;
    b.duration_ms = static_cast<long>(ms_between(started, Clock::now()));
    b.errors = errors_;
    b.read = failed_read;
    b.reason = reason;
    offer(b, true);
    // Writes that the control thread asked for at the boundary go out now, between the
    // last read of this round and the first of the next.
    std::vector<std::uint8_t> frame;
    while (!stop_.load() && controller_.take(&frame)) {
      Boundary w;
      w.kind = Boundary::write_done;
      w.round = round_;
      w.reason = exchange_write(frame);
      w.errors = errors_;
      offer(w, true);
    }
    pause(static_cast<int>(
        ms_between(Clock::now(), started + std::chrono::milliseconds(settings_.interval_ms))));
  }
  Boundary end;
  end.kind = Boundary::stopped;
  end.round = round_;
  end.errors = errors_;
  offer(end, false);
}

bool LinePoller::poll_round(int* failed_read, std::string* reason) {
  int result = 1;
  for (std::size_t i = 0; i < settings_.reads.size(); ++i) {
    if (stop_.load()) return false;
    const int read = static_cast<int>(i + 1);
    if (!exchange_read(settings_.reads[i], read, &result, reason)) {
      // A block missed would shift every later one: the round is given up, and the next
      // round start realigns the device.
      *failed_read = read;
      return false;
    }
  }
  // The device settles a round when the last block of its plan arrives.
  if (result != 0) {
    *failed_read = static_cast<int>(settings_.reads.size());
    *reason = "the device did not complete the round";
    return false;
  }
  return true;
}

LinkResult LinePoller::exchange(const std::uint8_t* request, std::size_t length,
                                const ReplyShape& shape, std::uint8_t* reply,
                                std::size_t capacity) {
  if (!line_.send(request, length)) return line_.last_result();
  return line_.receive_reply(reply, capacity, shape, settings_.response_timeout_ms);
}

bool LinePoller::exchange_read(const ReadRequest& request, int read, int* result,
                               std::string* reason) {
  std::uint8_t frame[8];
  smd::build_read_request(frame, sizeof frame, settings_.slave, request.function, request.start,
                          request.count);
  const smd::ResponseExpectation expect{settings_.slave, request.function, request.count};
  const int tries = settings_.retries + 1;
  for (int attempt = 1; attempt <= tries && !stop_.load(); ++attempt) {
    line_.discard_input();
    // The device sees the request as a monitor on the line does: the first read of the
    // plan starts its round.
    device_.process(frame, sizeof frame);
    device_.expect_response(expect);
    std::uint8_t response[smd::kMaxAdu];
    const LinkResult link =
        exchange(frame, sizeof frame, {request.function, request.count}, response, sizeof response);
    if (link.status == LinkStatus::stopped) return false;
    const long n = static_cast<long>(link.length);
    if (link.status == LinkStatus::timed_out) {
      *reason = "no response";
    } else if (!link.ok()) {
      *reason = link.text();
    } else {
      smd::ReadResponse parsed;
      const smd::FrameResult check =
          smd::check_read_response(response, static_cast<std::size_t>(n), expect, &parsed);
      *result = device_.process(response, static_cast<unsigned int>(n));
      if (check == smd::FrameResult::ok) {
        pause(settings_.pause_ms);
        return true;
      }
      *reason = smd::frame_result_text(check);
      if (check == smd::FrameResult::exception) {
        *reason += " (code " + std::to_string(parsed.exception_code) + ")";
      }
    }
    ++errors_;
    report_.exchange_error(read, attempt, tries, *reason);
    pause(settings_.pause_ms);
  }
  return false;
}

std::string LinePoller::exchange_write(const std::vector<std::uint8_t>& frame) {
  // Sent once: a write repeated on a lost reply could act twice.
  line_.discard_input();
  std::uint8_t reply[smd::kMaxAdu];
  const LinkResult link =
      exchange(frame.data(), frame.size(), {frame.size() > 1 ? frame[1] : std::uint8_t{0}, 0},
               reply, sizeof reply);
  const long n = static_cast<long>(link.length);
  std::string note;
  if (!link.ok()) {
    note = link.status == LinkStatus::timed_out ? "no reply" : link.text();
  } else if (n == 5 && (reply[1] & 0x80) != 0) {
    // An exception reply is a response like any other for the device's parser. Its code
    // counts only when the frame's CRC holds.
    smd::WriteReply parsed;
    const smd::FrameResult check = smd::check_write_reply(
        reply, 5, settings_.slave, device_.pending_write_function(), &parsed);
    note = check == smd::FrameResult::exception
               ? "exception (code " + std::to_string(parsed.exception_code) + ")"
               : smd::frame_result_text(check);
    device_.process(reply, 5);
  } else {
    smd::WriteReply parsed;
    const smd::FrameResult check =
        smd::check_write_reply(reply, static_cast<std::size_t>(n), settings_.slave,
                               device_.pending_write_function(), &parsed);
    if (check != smd::FrameResult::ok) note = smd::frame_result_text(check);
    // Write replies are 8 bytes, which the device's process would take for a request.
    device_.deliver_write_reply(reply, static_cast<unsigned int>(n));
  }
  if (!note.empty()) ++errors_;
  pause(settings_.pause_ms);
  return note;
}
