/*
 * Turns gateway events and history messages into output lines, as text or JSON according to one
 * flag fixed at construction. Events enter through deliver, which hands them to text_line or
 * json_line; the export, grid and history methods are called directly and choose the form
 * themselves. Both ways end in emit, the one place that writes to the stream, under a lock that
 * keeps lines from different threads whole. The first failed write is remembered there, silences
 * all later output and raises the stop flag if one was given.
 */
#include "host_report.h"

#include <json/writer.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "history_store.h"
#include "round_values.h"
#include "utf8_text.h"
#include "values_grid.h"

namespace {

std::string one_line(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  // Values are given as the double nearest their shortest text: nine digits give it back.
  b["precision"] = 9;
  return Json::writeString(b, valid_utf8(v));
}

// Two uppercase digits per byte, high half first: 0x4F gives 4 and 15, so "4F". An empty record
// gives an empty string.
std::string hex(const std::vector<unsigned char>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Empty when labels are off or the event belongs to no meter, so callers can put it in front of a
// line without a check. With labels on, data id 3 gives "meter 3: ".
std::string label(bool on, const Event& e) {
  return on && e.has_meter ? "meter " + std::to_string(e.data_id) + ": " : std::string();
}

}  // namespace

// Results other than 1 and 3 share one wording; the JSON line also carries the number itself, so
// they can still be told apart there.
const char* write_outcome_text(int result) {
  switch (result) {
    case 1:
      return "confirmed";
    case 3:
      return "not confirmed";
    default:
      return "no answer";
  }
}

void HostReport::emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested under the lock, so a thread that waited while another one's write failed writes nothing
  // more.
  if (output_lost()) return;
  // Cleared first so that an error left by some earlier call is not taken for the cause of this
  // failure.
  errno = 0;
  // The flush after each line hands it to the reader at once and brings a write error to light
  // with the line it hit, not when the buffer happens to fill.
  if (std::fputs(line.c_str(), out_) < 0 || std::fputc('\n', out_) == EOF ||
      std::fflush(out_) != 0) {
    // Zero in lost_errno_ means the output still works, so a failure that left errno at zero is
    // stored as EIO.
    lost_errno_.store(errno != 0 ? errno : EIO);
    // Raised after the error is stored, so a thread that sees the stop can already read its cause.
    // The pointer itself is not guarded and has to be set before other threads deliver events.
    if (stop_ != nullptr) stop_->store(true);
  }
}

void HostReport::deliver(const Event& e) {
  if (json_) {
    // Notes are free text for people and are left out of the JSON stream; text mode prints them.
    if (e.kind != EventKind::note) json_line(e);
  } else {
    text_line(e);
  }
}

void HostReport::json_line(const Event& e) {
  if (e.kind == EventKind::round) {
    // Held until emit returns, because round_line_ is reused by each thread that delivers a round.
    // The order is round_mutex_, then mutex_ inside emit; taking them the other way round
    // elsewhere could deadlock.
    std::lock_guard<std::mutex> lock(round_mutex_);
    emit(round_line_.write(e));
    return;
  }
  emit(json_event_text(e));
}

// Fills the common keys first, then those of the event's kind. JsonCpp keeps object members sorted
// by key, so the order of the assignments does not show in the output.
std::string json_event_text(const Event& e) {
  Json::Value v;
  v["event"] = event_kind_name(e.kind);
  v["time"] = iso8601(e.time);
  v["line"] = e.line;
  if (e.has_meter) v["data_id"] = e.data_id;
  // Json::Value has constructors for several integer types, and a plain long can be ambiguous
  // between them; the casts here and below pick one.
  const auto round = static_cast<Json::Int64>(e.round);
  switch (e.kind) {
    // deliver sends round events through RoundEventLine instead, so a key changed here must change
    // there too for the two to stay the same.
    case EventKind::round:
      v["round"] = round;
      v["duration_ms"] = static_cast<Json::Int64>(e.duration_ms);
      v["errors"] = static_cast<Json::Int64>(e.errors);
      v["state"] = meter_state_name(e.state);
      // Without values the key stays and holds null, so a reader finds "snapshot" in each round
      // event.
      v["snapshot"] = e.values ? values_object(*e.values) : Json::Value();
      break;
    case EventKind::round_failed:
      v["round"] = round;
      v["read"] = e.read;
      v["reason"] = e.reason;
      v["errors"] = static_cast<Json::Int64>(e.errors);
      v["state"] = meter_state_name(e.state);
      break;
    case EventKind::exchange_error:
      v["round"] = round;
      v["read"] = e.read;
      v["try"] = e.attempt;
      v["tries"] = e.tries;
      v["reason"] = e.reason;
      break;
    case EventKind::state:
      v["state"] = meter_state_name(e.state);
      v["previous"] = meter_state_name(e.previous);
      v["failures"] = static_cast<Json::Int64>(e.failures);
      v["backoff_ms"] = static_cast<Json::Int64>(e.backoff_ms);
      break;
    case EventKind::alarm:
      v["round"] = round;
      v["alarm_id"] = e.alarm.alarm_id;
      v["signal"] = e.alarm.signal;
      v["level"] = e.alarm.level;
      v["value"] = e.alarm.value_text;
      v["text"] = e.alarm.alarm_text;
      // Here "state" tells what happened to the alarm, while in the round and state events it is
      // the state of the meter.
      v["state"] = e.alarm.raised ? "raised" : "cleared";
      break;
    case EventKind::report:
      v["round"] = round;
      v["signal_id"] = e.signal_id;
      v["value"] = json_number(e.value, shortest_text(e.value));
      break;
    case EventKind::write: {
      v["command"] = e.write.command;
      v["address"] = e.write.address;
      // Created as an array so that a write without values gives [] and not null.
      Json::Value values(Json::arrayValue);
      for (std::uint16_t x : e.write.values) values.append(x);
      v["values"] = values;
      v["result"] = e.write.result;
      v["outcome"] = write_outcome_text(e.write.result);
      if (!e.write.note.empty()) v["reply"] = e.write.note;
      break;
    }
    case EventKind::line_down:
      v["reason"] = e.reason;
      break;
    case EventKind::line_up:
      v["down_ms"] = static_cast<Json::Int64>(e.down_ms);
      break;
    case EventKind::restored:
      v["history_id"] = static_cast<Json::Int64>(e.history_id);
      v["stored"] = e.stored_time;
      v["snapshot"] = e.values ? values_object(*e.values) : Json::Value();
      break;
    case EventKind::gave_up:
      v["failures"] = static_cast<Json::Int64>(e.failures);
      v["reason"] = e.reason;
      break;
    case EventKind::link_note:
      v["round"] = round;
      v["read"] = e.read;
      v["reason"] = e.reason;
      break;
    // Leaves only the common keys; deliver does not bring notes here in JSON mode.
    case EventKind::note:
      break;
  }
  return one_line(v);
}

void HostReport::text_line(const Event& e) {
  const std::string who = label(label_meters_, e);
  const std::string round = std::to_string(e.round);
  switch (e.kind) {
    case EventKind::round:
      emit(who + "round " + round + ": complete in " + std::to_string(e.duration_ms) +
           " ms, errors so far " + std::to_string(e.errors));
      break;
    case EventKind::round_failed:
      emit(who + "round " + round + ": abandoned at read " + std::to_string(e.read) + " (" +
           e.reason + "), errors so far " + std::to_string(e.errors));
      break;
    case EventKind::exchange_error:
      emit(who + "round " + round + " read " + std::to_string(e.read) + ": " + e.reason + " (try " +
           std::to_string(e.attempt) + " of " + std::to_string(e.tries) + ")");
      break;
    case EventKind::state: {
      std::string line = who + "now " + meter_state_name(e.state);
      // The failure count and probe interval are told only for a meter that is not online; the
      // JSON line carries them in either case.
      if (e.state != MeterState::online) {
        line += " after " + std::to_string(e.failures) + " failed rounds in a row, probed every " +
                std::to_string(e.backoff_ms) + " ms";
      }
      emit(line);
      break;
    }
    case EventKind::alarm: {
      std::string line = who + "alarm " + (e.alarm.raised ? "raised" : "cleared") + ": " +
                         e.alarm.alarm_id + " " + e.alarm.signal + " level " +
                         std::to_string(e.alarm.level) + " value " + e.alarm.value_text;
      if (!e.alarm.alarm_text.empty()) line += " (" + e.alarm.alarm_text + ")";
      emit(line);
      break;
    }
    case EventKind::report:
      emit(who + "report: " + e.signal_id + " = " + shortest_text(e.value));
      break;
    case EventKind::write: {
      std::string line = who + "write " + e.write.text + " (command " +
                         std::to_string(e.write.command) +
                         "): " + write_outcome_text(e.write.result);
      if (!e.write.note.empty()) line += " (" + e.write.note + ")";
      emit(line);
      break;
    }
    case EventKind::line_down:
      // Concerns the whole line, so it is named by the line and takes no meter label.
      emit("line " + e.line + " down: " + e.reason);
      break;
    case EventKind::line_up:
      // With no measured down time nothing is printed, while JSON still reports the event with its
      // down_ms.
      if (e.down_ms > 0) {
        emit("line " + e.line + " up again after " + std::to_string(e.down_ms) + " ms");
      }
      break;
    case EventKind::restored:
      emit(who + "restored the record stored " + e.stored_time + " (history row " +
           std::to_string(e.history_id) + ")");
      break;
    case EventKind::gave_up:
      emit(who + "giving up: " + e.reason);
      break;
    // Text shows only the reason; the round and read of a link note appear in JSON alone.
    case EventKind::link_note:
    case EventKind::note:
      emit(who + e.reason);
      break;
  }
}

void HostReport::values_grid(const std::string& heading, const RoundValues* values) {
  if (json_) return;
  // Heading and grid go out in one emit call, so a line from another thread cannot fall between
  // them.
  emit(heading + (values == nullptr ? std::string() : "\n" + format_values_grid(*values)));
}

// In JSON the text becomes one string whose line breaks are escaped, so a text of many lines still
// takes one output line.
void HostReport::export_text(std::uint32_t data_id, const std::string& text) {
  if (json_) {
    Json::Value v;
    v["event"] = "export";
    v["data_id"] = data_id;
    v["text"] = text;
    emit(one_line(v));
    return;
  }
  emit(text);
}

// The record's bytes are given only in JSON, as hex twice as long as "bytes" says: 3 bytes give 6
// digits. Text mode shows just the size.
void HostReport::history_row(const HistoryRow& row) {
  if (json_) {
    Json::Value v;
    v["event"] = "history";
    v["id"] = static_cast<Json::Int64>(row.id);
    v["data_id"] = row.data_id;
    v["time"] = row.time;
    v["kind"] = row.kind;
    v["bytes"] = static_cast<Json::UInt>(row.record.size());
    v["record"] = hex(row.record);
    emit(one_line(v));
    return;
  }
  emit(std::to_string(row.id) + "  data id " + std::to_string(row.data_id) + "  " + row.time +
       "  kind " + std::to_string(row.kind) + "  " + std::to_string(row.record.size()) + " bytes");
}

// Like the other history messages this is no gateway event, so its JSON has an "event" name but no
// "time" or "line".
void HostReport::history_error(std::uint32_t data_id, const std::string& reason,
                               std::size_t records, std::size_t queued) {
  if (json_) {
    Json::Value v;
    v["event"] = "history_error";
    v["data_id"] = data_id;
    v["reason"] = reason;
    v["records"] = static_cast<Json::UInt64>(records);
    v["queued"] = static_cast<Json::UInt64>(queued);
    emit(one_line(v));
    return;
  }
  emit("history: data id " + std::to_string(data_id) + ": " + std::to_string(records) +
       (records == 1 ? " record" : " records") + " not stored (" + reason + "), " +
       std::to_string(queued) + " waiting");
}

// `records` counts the loss reported now, `dropped` the running total: 2 and 7 print "2 records
// lost" and "7 lost in all".
void HostReport::history_dropped(std::uint32_t data_id, std::size_t records,
                                 std::uint64_t dropped) {
  if (json_) {
    Json::Value v;
    v["event"] = "history_dropped";
    v["data_id"] = data_id;
    v["records"] = static_cast<Json::UInt64>(records);
    v["dropped"] = static_cast<Json::UInt64>(dropped);
    emit(one_line(v));
    return;
  }
  emit("history: data id " + std::to_string(data_id) + ": " + std::to_string(records) +
       (records == 1 ? " record" : " records") + " lost, the queue is full (" +
       std::to_string(dropped) + " lost in all)");
}

// Carries no data id, unlike the error and loss messages: the count is not broken down by meter.
void HostReport::history_recovered(std::size_t records) {
  if (json_) {
    Json::Value v;
    v["event"] = "history_recovered";
    v["records"] = static_cast<Json::UInt64>(records);
    emit(one_line(v));
    return;
  }
  emit("history: storing again, " + std::to_string(records) +
       (records == 1 ? " record" : " records") + " that waited now stored");
}

void HostReport::history_moved(const std::string& file, const std::string& moved_to,
                               const std::string& reason) {
  if (json_) {
    Json::Value v;
    v["event"] = "history_moved";
    v["file"] = file;
    v["moved_to"] = moved_to;
    v["reason"] = reason;
    emit(one_line(v));
    return;
  }
  emit("history: " + file + " is corrupt (" + reason + "): moved to " + moved_to +
       ", a new history started");
}
