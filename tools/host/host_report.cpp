#include "host_report.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sstream>
#include <vector>

#include "history_store.h"
#include "write_command.h"

namespace {

std::string one_line(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

std::string hex(const std::vector<unsigned char>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Columns a text takes in a terminal: East Asian wide characters take two.
std::size_t display_width(const std::string& s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0) {
      n = 4;
    } else if (c >= 0xE0) {
      n = 3;
    } else if (c >= 0xC0) {
      n = 2;
    }
    if (n > 1 && i + n <= s.size()) {
      cp = c & (0xFF >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6);
    width += wide ? 2 : 1;
    i += n;
  }
  return width;
}

bool parse(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder b;
  std::istringstream in(text);
  std::string ignored;
  return Json::parseFromStream(b, in, out, &ignored);
}

std::string value_text(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNumeric()) {
    // The snapshot's doubles are widened floats: seven digits say all they hold.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.7g", v.asDouble());
    return buf;
  }
  return one_line(v);
}

}  // namespace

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
  if (output_lost()) return;
  errno = 0;
  if (std::fputs(line.c_str(), out_) < 0 || std::fputc('\n', out_) == EOF ||
      std::fflush(out_) != 0) {
    lost_errno_.store(errno != 0 ? errno : EIO);
    if (stop_ != nullptr) stop_->store(true);
  }
}

void HostReport::round_done(long round, long duration_ms, long errors,
                            const std::string& snapshot) {
  if (json_) {
    // The snapshot goes in as command 801 wrote it.
    emit("{\"event\":\"round\",\"round\":" + std::to_string(round) +
         ",\"duration_ms\":" + std::to_string(duration_ms) +
         ",\"errors\":" + std::to_string(errors) + ",\"snapshot\":" + snapshot + "}");
    return;
  }
  emit("round " + std::to_string(round) + ": complete in " + std::to_string(duration_ms) +
       " ms, errors so far " + std::to_string(errors));
}

void HostReport::round_failed(long round, int read, const std::string& reason, long errors) {
  if (json_) {
    Json::Value v;
    v["event"] = "round_failed";
    v["round"] = static_cast<Json::Int64>(round);
    v["read"] = read;
    v["reason"] = reason;
    v["errors"] = static_cast<Json::Int64>(errors);
    emit(one_line(v));
    return;
  }
  emit("round " + std::to_string(round) + ": abandoned at read " + std::to_string(read) + " (" +
       reason + "), errors so far " + std::to_string(errors));
}

void HostReport::exchange_error(int read, int attempt, int tries, const std::string& reason) {
  const long round = round_.load();
  if (json_) {
    Json::Value v;
    v["event"] = "error";
    v["round"] = static_cast<Json::Int64>(round);
    v["read"] = read;
    v["try"] = attempt;
    v["tries"] = tries;
    v["reason"] = reason;
    emit(one_line(v));
    return;
  }
  emit("round " + std::to_string(round) + " read " + std::to_string(read) + ": " + reason +
       " (try " + std::to_string(attempt) + " of " + std::to_string(tries) + ")");
}

void HostReport::alarm(const rule_value& change) {
  const long round = round_.load();
  const char* state = change.alarmed ? "raised" : "cleared";
  if (json_) {
    Json::Value v;
    v["event"] = "alarm";
    v["round"] = static_cast<Json::Int64>(round);
    v["alarm_id"] = change.alarm_id;
    v["signal"] = change.signal_name;
    v["level"] = change.level;
    v["value"] = change.value_text;
    v["text"] = change.alarm_text;
    v["state"] = state;
    emit(one_line(v));
    return;
  }
  std::string line = "alarm " + std::string(state) + ": " + change.alarm_id + " " +
                     change.signal_name + " level " + std::to_string(change.level) + " value " +
                     change.value_text;
  if (!change.alarm_text.empty()) line += " (" + change.alarm_text + ")";
  emit(line);
}

void HostReport::analog_report(const std::string& signal_id, float value) {
  if (json_) {
    Json::Value v;
    v["event"] = "report";
    v["round"] = static_cast<Json::Int64>(round_.load());
    v["signal_id"] = signal_id;
    v["value"] = static_cast<double>(value);
    emit(one_line(v));
    return;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(value));
  emit("report: " + signal_id + " = " + buf);
}

void HostReport::write(const WriteCommand& command, int result, const std::string& line_note) {
  if (json_) {
    Json::Value v;
    v["event"] = "write";
    v["command"] = command.code();
    v["address"] = command.address;
    Json::Value values(Json::arrayValue);
    for (std::uint16_t x : command.values) values.append(x);
    v["values"] = values;
    v["result"] = result;
    v["outcome"] = write_outcome_text(result);
    if (!line_note.empty()) v["line"] = line_note;
    emit(one_line(v));
    return;
  }
  std::string line = "write " + command.text + " (command " + std::to_string(command.code()) +
                     "): " + write_outcome_text(result);
  if (!line_note.empty()) line += " (" + line_note + ")";
  emit(line);
}

void HostReport::restored(const HistoryRow& row, const std::string& snapshot) {
  if (json_) {
    emit("{\"event\":\"restored\",\"history_id\":" + std::to_string(row.id) + ",\"time\":\"" +
         row.time + "\",\"snapshot\":" + snapshot + "}");
    return;
  }
  emit("restored the record stored " + row.time + " (history row " + std::to_string(row.id) + ")");
}

void HostReport::snapshot_table(const std::string& snapshot) {
  Json::Value v;
  if (json_ || !parse(snapshot, &v) || !v.isObject()) return;
  std::vector<std::string> names = v.getMemberNames();
  std::size_t width = 0;
  for (const std::string& n : names) width = std::max(width, display_width(n));
  std::string table = "signal" + std::string(width > 6 ? width - 6 : 0, ' ') + "  value\n";
  for (const std::string& n : names) {
    table += n + std::string(width - display_width(n), ' ') + "  " + value_text(v[n]) + "\n";
  }
  table.pop_back();
  emit(table);
}

void HostReport::export_text(const std::string& text) {
  if (json_) {
    Json::Value v;
    v["event"] = "export";
    v["text"] = text;
    emit(one_line(v));
    return;
  }
  emit(text);
}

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

void HostReport::note(const std::string& text) {
  if (!json_) emit(text);
}
