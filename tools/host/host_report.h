#pragma once
// What the host tells its user on standard output, as an output of the gateway's events:
// text lines for people, or JSON lines for programs (one object per line, nothing else on
// that stream, every line made by a JSON writer: texts in UTF-8, each measured value the
// shortest text that reads back to the meter's float32). Attached in line, so its lines
// keep their place among the plug-in's own.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "event.h"
#include "round_event_line.h"

struct HistoryRow;

class HostReport : public EventSink {
 public:
  // `label_meters`: text lines name their meter (a gateway of more than one).
  HostReport(bool json, std::FILE* out, bool label_meters = false)
      : json_(json), label_meters_(label_meters), out_(out) {}

  bool json() const { return json_; }
  void deliver(const Event& event) override;

  // A meter's values as a grid under `heading` (text only); `values` null: the heading alone.
  void values_grid(const std::string& heading, const RoundValues* values);
  void export_text(std::uint32_t data_id, const std::string& text);
  void history_row(const HistoryRow& row);
  // Records of `data_id` that could not be stored (they wait in a queue of `queued`).
  void history_error(std::uint32_t data_id, const std::string& reason, std::size_t records,
                     std::size_t queued);
  void history_dropped(std::uint32_t data_id, std::size_t records, std::uint64_t dropped);
  void history_recovered(std::size_t records);
  // A corrupt history file was renamed to `moved_to` and a new one started.
  void history_moved(const std::string& file, const std::string& moved_to,
                     const std::string& reason);

  // Set when a line could not be written (the reader of the output went away): from then
  // on nothing more is written, and `stop` (when given) is raised so that the host ends.
  void stop_on_lost_output(std::atomic<bool>* stop) { stop_ = stop; }
  bool output_lost() const { return lost_errno_.load() != 0; }
  int output_errno() const { return lost_errno_.load(); }

 private:
  void emit(const std::string& line);
  void text_line(const Event& e);
  void json_line(const Event& e);

  const bool json_;
  const bool label_meters_;
  std::FILE* const out_;
  std::mutex mutex_;
  std::mutex round_mutex_;  // the round line's buffer, written from every line's thread
  RoundEventLine round_line_;
  std::atomic<int> lost_errno_{0};
  std::atomic<bool>* stop_ = nullptr;
};

// An event's JSON line as JsonCpp's stream writer makes it (round events are written
// faster, to the same bytes, by RoundEventLine).
std::string json_event_text(const Event& e);

// The outcome word of a write result.
const char* write_outcome_text(int result);
