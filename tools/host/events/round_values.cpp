#include "round_values.h"

#include <json/reader.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {
constexpr const char kUpdateTime[] = "更新时间";
}

std::string shortest_text(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[32];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

Json::Value json_number(float value, const std::string& text) {
  if (!std::isfinite(value)) return Json::Value();
  // Whole numbers as integers: a writer would add ".0" to a double.
  if (std::fabs(value) < 9.0e15f && std::nearbyint(value) == value) {
    return Json::Value(static_cast<Json::Int64>(value));
  }
  // The double nearest the shortest text: written with 9 significant digits it gives the
  // shortest text back, which reads back to the float.
  return Json::Value(std::strtod(text.c_str(), nullptr));
}

std::shared_ptr<const RoundValues> round_values(const std::string& snapshot_text,
                                                std::chrono::system_clock::time_point time) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value snapshot;
  std::string ignored;
  const char* begin = snapshot_text.data();
  if (!reader->parse(begin, begin + snapshot_text.size(), &snapshot, &ignored) ||
      !snapshot.isObject()) {
    return nullptr;
  }
  auto out = std::make_shared<RoundValues>();
  out->time = time;
  out->values.reserve(snapshot.size());
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    if (it->isNumeric()) {
      // The snapshot widens each float32 exactly: narrowing gives the meter's value back.
      const float v = static_cast<float>(it->asDouble());
      out->values.push_back(SignalValue{it.name(), v, shortest_text(v)});
    } else if (it.name() == kUpdateTime && it->isString()) {
      out->update_time = it->asString();
    }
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
  if (ms < 0) {
    ms += 1000;
    --t;
  }
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset_min = tm.tm_gmtoff / 60;
  const long a = offset_min < 0 ? -offset_min : offset_min;
  char buf[96];  // room for any field width, so no text is ever cut
  std::snprintf(buf, sizeof buf, "%s.%03ld%c%02ld:%02ld", date, ms, offset_min < 0 ? '-' : '+',
                a / 60, a % 60);
  return buf;
}
