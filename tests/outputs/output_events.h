#pragma once
// Events as the gateway hands them to its outputs, and JSON read back from what they
// published.
#include <json/reader.h>

#include <chrono>
#include <memory>
#include <string>

#include "event.h"
#include "round_values.h"

namespace outputs_test {

inline Json::Value parse_json(const std::string& text) {
  Json::CharReaderBuilder b;
  const std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string ignored;
  r->parse(text.data(), text.data() + text.size(), &v, &ignored);
  return v;
}

inline Event meter_event(EventKind kind, std::uint32_t data_id,
                         const std::string& line = "/dev/ttyS1") {
  Event e;
  e.kind = kind;
  e.line = line;
  e.has_meter = true;
  e.data_id = data_id;
  return e;
}

// A completed round whose values are A相电压 = `voltage` and the signals given after it.
inline Event round_event(std::uint32_t data_id, float voltage,
                         std::chrono::system_clock::time_point time,
                         std::vector<SignalValue> more = {}) {
  Event e = meter_event(EventKind::round, data_id);
  auto v = std::make_shared<RoundValues>();
  v->time = time;
  v->values = {{"A相电压", voltage, shortest_text(voltage)}};
  v->values.insert(v->values.end(), more.begin(), more.end());
  e.values = v;
  return e;
}

}  // namespace outputs_test
