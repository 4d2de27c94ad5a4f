#pragma once
// What the bench host tells its user: text lines for people, or JSON lines for programs
// (one object per line, nothing else on that stream). Called from the line thread and the
// control thread; each line is written whole.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "rule_value.h"

struct HistoryRow;
struct WriteCommand;

class HostReport {
 public:
  HostReport(bool json, std::FILE* out) : json_(json), out_(out) {}

  bool json() const { return json_; }
  // The round that events from the device belong to.
  void set_round(long round) { round_.store(round); }

  // `snapshot` is command 801's text (JSON only).
  void round_done(long round, long duration_ms, long errors, const std::string& snapshot);
  void round_failed(long round, int read, const std::string& reason, long errors);
  void exchange_error(int read, int attempt, int tries, const std::string& reason);
  void alarm(const rule_value& change);
  void analog_report(const std::string& signal_id, float value);
  // `result` as the device reports it: 1 confirmed, 3 not confirmed, -1 no answer.
  void write(const WriteCommand& command, int result, const std::string& line_note);
  void restored(const HistoryRow& row, const std::string& snapshot);
  void snapshot_table(const std::string& snapshot);
  void export_text(const std::string& text);
  void history_row(const HistoryRow& row);
  // Records of `data_id` that could not be stored (they wait in a queue of `queued`).
  void history_error(std::uint32_t data_id, const std::string& reason, std::size_t records,
                     std::size_t queued);
  void history_dropped(std::uint32_t data_id, std::size_t records, std::uint64_t dropped);
  void history_recovered(std::size_t records);
  // A corrupt history file was renamed to `moved_to` and a new one started.
  void history_moved(const std::string& file, const std::string& moved_to,
                     const std::string& reason);
  void note(const std::string& text);  // people only

  // Set when a line could not be written (the reader of the output went away): from then
  // on nothing more is written, and `stop` (when given) is raised so that the host ends.
  void stop_on_lost_output(std::atomic<bool>* stop) { stop_ = stop; }
  bool output_lost() const { return lost_errno_.load() != 0; }
  int output_errno() const { return lost_errno_.load(); }

 private:
  void emit(const std::string& line);

  const bool json_;
  std::FILE* const out_;
  std::mutex mutex_;
  std::atomic<long> round_{0};
  std::atomic<int> lost_errno_{0};
  std::atomic<bool>* stop_ = nullptr;
};

// The outcome word of a write result.
const char* write_outcome_text(int result);
