/*
 * Decodes a raw device record into named float values with ready-made texts, and turns such values
 * into JSON. record_values walks the snapshot's signal table, reads each signal at its offset and
 * has shortest_text form the text once. values_object later hands value and text together to
 * json_number. iso8601 stands apart and serves the event times; the functions share no state.
 */
#include "round_values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "halvik_presk_qm412c_data.h"
#include "snapshot_signals.h"

namespace {
constexpr const char kUpdateTime[] = "更新时间";
}

std::string shortest_text(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[32];
  // to_chars without a precision gives the shortest text that reads back exactly, and writes no
  // terminating zero, so the string is built up to r.ptr.
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

Json::Value json_number(float value, const std::string& text) {
  if (!std::isfinite(value)) return Json::Value();
  // Whole numbers as integers: a writer would add ".0" to a double.
  if (std::fabs(value) < 9.0e15f && std::nearbyint(value) == value) {
    // The bound keeps the cast well inside Int64. 220.0 becomes 220, and -0.0 becomes plain 0.
    return Json::Value(static_cast<Json::Int64>(value));
  }
  // The double nearest the shortest text: written with 9 significant digits it gives the
  // shortest text back, which reads back to the float.
  return Json::Value(std::strtod(text.c_str(), nullptr));
}

std::shared_ptr<const RoundValues> record_values(const unsigned char* record, std::size_t length,
                                                 std::chrono::system_clock::time_point time) {
  // The offsets below are read without a check of their own, so any other length, an empty record
  // included, ends here.
  if (record == nullptr || length != sizeof(HALVIK_PRESK_QM412C_Data_t)) return nullptr;
  auto out = std::make_shared<RoundValues>();
  out->time = time;
  out->values.reserve(qm412c::kSnapshotSignals);
  for (const qm412c::SnapshotSignal& s : qm412c::snapshot_signals()) {
    // The device's stamp goes to update_time and never into values.
    if (s.source == qm412c::SignalSource::time) {
      // As the device writes it: numbers without leading zeros.
      const unsigned year = record[s.offset] | (record[s.offset + 1] << 8);
      char buf[40];
      std::snprintf(buf, sizeof buf, "%u-%u-%u %u:%u:%u", year, record[s.offset + 2],
                    record[s.offset + 3], record[s.offset + 4], record[s.offset + 5],
                    record[s.offset + 6]);
      out->update_time = buf;
      continue;
    }
    float v = 0;
    if (s.source == qm412c::SignalSource::f32) {
      // Assembled low byte first, whatever the host's byte order: 00 00 80 3F gives 0x3F800000,
      // which is 1.0.
      const std::uint32_t bits = static_cast<std::uint32_t>(record[s.offset]) |
                                 static_cast<std::uint32_t>(record[s.offset + 1]) << 8 |
                                 static_cast<std::uint32_t>(record[s.offset + 2]) << 16 |
                                 static_cast<std::uint32_t>(record[s.offset + 3]) << 24;
      std::memcpy(&v, &bits, sizeof v);
    } else {
      v = static_cast<float>(record[s.offset] | (record[s.offset + 1] << 8));
    }
    out->values.push_back(SignalValue{s.key, v, shortest_text(v)});
  }
  return out;
}

Json::Value values_object(const RoundValues& values) {
  Json::Value o(Json::objectValue);
  for (const SignalValue& s : values.values) o[s.name] = json_number(s.value, s.text);
  if (!values.update_time.empty()) o[kUpdateTime] = values.update_time;
  return o;
}

std::string iso8601(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count());
  std::time_t t = static_cast<std::time_t>(secs.count());
  // Before 1970 the remainder is negative: -0.25 s gives 0 s and -250 ms, which becomes -1 s and
  // 750 ms.
  if (ms < 0) {
    ms += 1000;
    --t;
  }
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset_min = tm.tm_gmtoff / 60;
  // The sign is printed separately, so hours and minutes come from the magnitude: -210 minutes
  // gives -03:30.
  const long a = offset_min < 0 ? -offset_min : offset_min;
  char buf[96];  // room for any field width, so no text is ever cut
  std::snprintf(buf, sizeof buf, "%s.%03ld%c%02ld:%02ld", date, ms, offset_min < 0 ? '-' : '+',
                a / 60, a % 60);
  return buf;
}
