/*
 * Keeps the latest picture of lines and meters for the page. deliver() folds gateway events into
 * it, while gateway_json() and meter_json() read it; all three take mutex_, so a reader sees whole
 * events only. The lines and meters are fixed by the constructor, and events for others are
 * dropped. Values are held by shared pointer and replaced as a whole, not edited.
 */
#include "web_state.h"

#include "host_report.h"
#include "mqtt_payloads.h"
#include "round_values.h"
#include "signal_labels.h"
#include "values_grid.h"

namespace {

Json::Value alarm_json(const AlarmChange& a, std::chrono::system_clock::time_point time) {
  return alarm_object(iso8601(time), a);
}

// Negative when `from` is the later one, as can happen after the system clock is set back.
double seconds_between(std::chrono::system_clock::time_point from,
                       std::chrono::system_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

WebState::WebState(std::vector<WebLine> lines, const std::vector<PublishedMeter>& meters) {
  for (WebLine& l : lines) {
    Line line;
    line.config = std::move(l);
    lines_.push_back(std::move(line));
  }
  // Keyed by data id, so the JSON lists meters in id order, and of two with the same id the last
  // one's settings stay.
  for (const PublishedMeter& m : meters) meters_[m.data_id].config = m;
}

void WebState::deliver(const Event& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Events without a meter concern a line and are matched by its name.
  if (!event.has_meter) {
    for (Line& line : lines_) {
      if (line.config.name != event.line) continue;
      if (event.kind == EventKind::line_up) {
        // Coming up with no down time behind it is not counted as a reopen.
        if (event.down_ms > 0) ++line.reopens;
        line.up = true;
        line.reason.clear();
      } else if (event.kind == EventKind::line_down) {
        line.up = false;
        line.reason = event.reason;
      }
    }
    return;
  }
  const auto it = meters_.find(event.data_id);
  if (it == meters_.end()) return;
  Meter& m = it->second;
  switch (event.kind) {
    case EventKind::round:
      m.state = event.state;
      m.round = event.round;
      // A round event without values still updates the state and round number but keeps the older
      // values and their `restored` mark.
      if (event.values) {
        m.values = event.values;
        m.restored = false;
      }
      break;
    case EventKind::restored:
      // Only fills an empty place, so restored values cannot overwrite those of a round that was
      // delivered first.
      if (!m.values && event.values) {
        m.values = event.values;
        m.restored = true;
      }
      break;
    case EventKind::round_failed:
    case EventKind::state:
      // The last values stay on a failure; the page sees their age grow instead of losing them.
      m.state = event.state;
      break;
    case EventKind::alarm: {
      const Alarm a{event.alarm, event.time};
      if (event.alarm.raised) {
        // Raising the same id again replaces the entry, so an alarm is listed once as active. The
        // log below takes both raises and clears.
        m.active[event.alarm.alarm_id] = a;
      } else {
        m.active.erase(event.alarm.alarm_id);
      }
      m.alarm_log.push_back(a);
      if (m.alarm_log.size() > kRecent) m.alarm_log.pop_front();
      break;
    }
    case EventKind::write:
      m.writes.push_back({event.write, event.time});
      if (m.writes.size() > kRecent) m.writes.pop_front();
      // Goes on counting when old entries are dropped: after 25 writes the queue holds 20 and this
      // says 25.
      ++m.writes_done;
      break;
    default:
      break;
  }
}

// The caller must hold mutex_. It is not locked here, since both callers already hold it and a
// std::mutex cannot be locked twice by one thread.
Json::Value WebState::meter_summary(const Meter& m,
                                    std::chrono::system_clock::time_point now) const {
  Json::Value v(Json::objectValue);
  v["data_id"] = m.config.data_id;
  v["line"] = m.config.line;
  v["slave"] = m.config.slave;
  v["state"] = meter_state_name(m.state);
  v["round"] = static_cast<Json::Int64>(m.round);
  v["restored"] = m.restored;
  if (m.values) {
    v["time"] = iso8601(m.values->time);
    v["age_s"] = seconds_between(m.values->time, now);
  } else {
    // Null rather than 0, so that a meter without values is not taken for one just read.
    v["time"] = Json::nullValue;
    v["age_s"] = Json::nullValue;
  }
  Json::Value& alarms = v["alarms"] = Json::Value(Json::arrayValue);
  for (const auto& a : m.active) alarms.append(alarm_json(a.second.change, a.second.time));
  return v;
}

Json::Value WebState::gateway_json(std::chrono::system_clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value root(Json::objectValue);
  Json::Value& lines = root["lines"] = Json::Value(Json::arrayValue);
  for (const Line& l : lines_) {
    Json::Value v(Json::objectValue);
    v["name"] = l.config.name;
    v["kind"] = l.config.kind;
    v["up"] = l.up;
    v["reopens"] = static_cast<Json::UInt64>(l.reopens);
    v["reason"] = l.reason;
    lines.append(v);
  }
  Json::Value& meters = root["meters"] = Json::Value(Json::arrayValue);
  for (const auto& m : meters_) meters.append(meter_summary(m.second, now));
  return root;
}

Json::Value WebState::meter_json(std::uint32_t data_id,
                                 std::chrono::system_clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = meters_.find(data_id);
  // The null value tells the caller that the id is unknown; a known meter gives an object even
  // before its first values.
  if (it == meters_.end()) return Json::Value();
  const Meter& m = it->second;
  Json::Value v = meter_summary(m, now);
  v["allow_writes"] = m.config.allow_writes;
  v["grid"] = m.values ? format_values_grid(*m.values) : std::string();
  Json::Value& signals = v["signals"] = Json::Value(Json::arrayValue);
  if (m.values) {
    for (const SignalValue& s : m.values->values) {
      Json::Value sv(Json::objectValue);
      sv["name"] = s.name;
      sv["value"] = s.text;
      const SignalLabels* labels = signal_labels(s.name);
      // A name without labels, such as the update time, is still listed, with both label texts
      // empty.
      sv["quantity"] = labels != nullptr ? labels->quantity : std::string();
      sv["circuit"] = labels != nullptr ? labels->circuit : std::string();
      signals.append(sv);
    }
  }
  Json::Value& log = v["alarm_log"] = Json::Value(Json::arrayValue);
  for (const Alarm& a : m.alarm_log) log.append(alarm_json(a.change, a.time));
  Json::Value& writes = v["writes"] = Json::Value(Json::arrayValue);
  for (const Write& w : m.writes) {
    Json::Value wv(Json::objectValue);
    wv["time"] = iso8601(w.time);
    wv["write"] = w.done.text;
    wv["command"] = w.done.command;
    wv["outcome"] = write_outcome_text(w.done.result);
    wv["note"] = w.done.note;
    writes.append(wv);
  }
  v["writes_done"] = static_cast<Json::UInt64>(m.writes_done);
  return v;
}
