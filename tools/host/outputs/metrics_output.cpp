/*
 * Folds the gateway's events into counters and gauges and writes them out as Prometheus text.
 * deliver() changes one meter or one line per event and render() reads them all, both under the
 * same mutex, so a scrape sees no half-applied event. The labels of a meter and of its values are
 * formed ahead and kept with the meter, so a scrape just copies them. The sources given to
 * add_source() are called after the lock is released and their text goes last. The free functions
 * at the end build further families from plain numbers with the same small helpers.
 */
#include "metrics_output.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "event_bus.h"
#include "history_writer.h"
#include "host_report.h"
#include "signal_labels.h"

namespace {

constexpr MeterState kStates[] = {MeterState::online, MeterState::backoff, MeterState::offline};

double unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// "# HELP" and "# TYPE" of one family.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Label text kept without its closing brace, so that more labels can be added to a stored prefix:
// {data_id="7" becomes {data_id="7",state="..". sample() and value_prefix() close it.
struct Labels {
  std::string text;
  Labels& add(const char* name, const std::string& value) {
    text += text.empty() ? "{" : ",";
    text += name;
    text += "=\"";
    text += metric_label_value(value);
    text += '"';
    return *this;
  }
};

void sample(std::string& out, const char* name, const Labels& labels, const std::string& value) {
  out += name;
  if (!labels.text.empty()) {
    out += labels.text;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

std::string count(unsigned long long n) {
  return std::to_string(n);
}

void append_float_sample(std::string& out, const SignalValue& v) {
  // NaN and the infinities have fixed spellings in the exposition; a finite value goes out as the
  // text it came with, so no digits are formed in a scrape.
  if (std::isnan(v.value)) {
    out += "NaN";
  } else if (std::isinf(v.value)) {
    out += v.value < 0 ? "-Inf" : "+Inf";
  } else {
    out += v.text;
  }
}

// A signal's sample up to its value: `qm412c_value{data_id=..,signal=..,circuit=..,
// quantity=..} `, escaped.
std::string value_prefix(const std::string& id_labels, const std::string& name) {
  Labels l{id_labels};
  l.add("signal", name);
  if (const SignalLabels* s = signal_labels(name)) {
    if (!s->circuit.empty()) l.add("circuit", s->circuit);
    l.add("quantity", s->quantity);
  }
  return "qm412c_value" + l.text + "} ";
}

bool same_names(const std::vector<std::string>& names, const RoundValues& values) {
  // The order counts too, since prefixes are later matched to values by index. The sizes are
  // compared first because std::equal walks the second range without checking its end.
  return names.size() == values.values.size() &&
         std::equal(names.begin(), names.end(), values.values.begin(),
                    [](const std::string& n, const SignalValue& v) { return n == v.name; });
}

}  // namespace

std::string metric_label_value(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so a backslash added for a quote is not escaped again: a"b becomes
  // a\"b.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string metric_sample_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
  // Plain digits for times and counts ("1700000000", not "1.7e+09").
  char buf[64];
  // Without a precision to_chars gives the shortest digits that read back as the same double, so
  // 0.25 stays "0.25" and 10.0 becomes "10". From 1e16 on it may choose the exponent form.
  const std::to_chars_result r =
      std::fabs(value) < 1e16
          ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
          : std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

MetricsOutput::MetricsOutput(const std::vector<PublishedMeter>& meters) {
  for (const PublishedMeter& m : meters) {
    // Each configured meter gets its entry here, so it is in the first scrape even without an
    // event, as offline with zero counts.
    Meter& meter = meters_[m.data_id];
    meter.line = m.line;
    meter.id_labels = Labels().add("data_id", std::to_string(m.data_id)).text;
    // Indexing alone creates the line, shown as down until a line_up event; meters on one line
    // share the entry.
    lines_[m.line];
  }
}

void MetricsOutput::add_source(std::function<std::string()> render) {
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.push_back(std::move(render));
}

void MetricsOutput::deliver(const Event& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!event.has_meter) {
    Line& line = lines_[event.line];
    if (event.kind == EventKind::line_up) {
      // Only an opening that follows a down time counts: a line_up with down_ms 0 sets up but
      // leaves reopens alone.
      if (event.down_ms > 0) ++line.reopens;
      line.up = true;
    } else if (event.kind == EventKind::line_down) {
      line.up = false;
    }
    return;
  }
  const auto it = meters_.find(event.data_id);
  // Ids that were not given to the constructor are ignored, so the set of meters never grows.
  if (it == meters_.end()) return;
  Meter& m = it->second;
  switch (event.kind) {
    case EventKind::round: {
      m.state = event.state;
      m.answered = true;
      ++m.rounds;
      // A round may come without values: it is still counted and timed, while the previous values
      // and their time stay.
      if (event.values) {
        // The labels of a meter's values never change: formed again only for other names.
        if (!same_names(m.value_names, *event.values)) {
          // Both lists are rebuilt together and keep the order of the values, because render()
          // pairs prefix i with value i.
          m.value_names.clear();
          m.value_prefixes.clear();
          for (const SignalValue& v : event.values->values) {
            m.value_names.push_back(v.name);
            m.value_prefixes.push_back(value_prefix(m.id_labels, v.name));
          }
        }
        m.values = event.values;
        m.last_round_s = unix_seconds(event.values->time);
      }
      const double s = static_cast<double>(event.duration_ms) / 1000.0;
      for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
        // Buckets are cumulative: 600 ms is 0.6 s and counts in the seven buckets from 0.75 to 10.
        // A round of 12 s falls in none of them and shows only in the +Inf bucket, which is
        // durations.
        if (s <= kDurationBuckets[i]) ++m.buckets[i];
      }
      ++m.durations;
      m.duration_sum_s += s;
      break;
    }
    case EventKind::round_failed:
      m.state = event.state;
      // A failure leaves values and last_round_s alone, so the timestamp still tells of the latest
      // completed round. An empty reason is counted as "unknown".
      ++m.failed[event.reason.empty() ? "unknown" : event.reason];
      break;
    case EventKind::state:
      m.state = event.state;
      break;
    case EventKind::alarm:
      if (event.alarm.raised) {
        // A set, so an alarm raised twice under one id counts once, and clearing an id that is not
        // there changes nothing.
        m.alarms.insert(event.alarm.alarm_id);
      } else {
        m.alarms.erase(event.alarm.alarm_id);
      }
      break;
    case EventKind::write:
      ++m.writes[write_outcome_text(event.write.result)];
      break;
    default:
      break;
  }
}

std::string MetricsOutput::render() const {
  std::vector<std::function<std::string()>> sources;
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Room for the last text and an eighth more, 9000 bytes after one of 8000, to save regrowing
    // the string under the lock.
    out.reserve(last_size_.load() + last_size_.load() / 8);
    // Copied so that they can run unlocked: a slow source would hold up deliver(), and one that
    // used this object would wait for a lock its own thread holds.
    sources = sources_;
    family(out, "qm412c_value", "gauge",
           "A signal of the meter's latest round, in the meter's own units; none while the "
           "meter is not online.");
    for (const auto& entry : meters_) {
      const Meter& m = entry.second;
      // The last values are kept when a meter leaves the online state but are not shown, so old
      // readings vanish from the scrape instead of repeating.
      if (m.state != MeterState::online || !m.values) continue;
      for (std::size_t i = 0; i < m.values->values.size(); ++i) {
        out += m.value_prefixes[i];
        append_float_sample(out, m.values->values[i]);
        out += '\n';
      }
    }
    family(out, "qm412c_meter_up", "gauge", "1 while the meter is online, else 0.");
    for (const auto& e : meters_) {
      // The state alone is not enough: a state event can say online before any round has
      // completed, and until then this is 0.
      sample(out, "qm412c_meter_up", Labels{e.second.id_labels},
             e.second.state == MeterState::online && e.second.answered ? "1" : "0");
    }
    family(out, "qm412c_meter_state", "gauge", "1 for the meter's state, 0 for the others.");
    for (const auto& e : meters_) {
      for (MeterState st : kStates) {
        sample(out, "qm412c_meter_state",
               Labels{e.second.id_labels}.add("state", meter_state_name(st)),
               e.second.state == st ? "1" : "0");
      }
    }
    family(out, "qm412c_rounds_completed_total", "counter", "Rounds completed.");
    for (const auto& e : meters_) {
      sample(out, "qm412c_rounds_completed_total", Labels{e.second.id_labels},
             count(e.second.rounds));
    }
    family(out, "qm412c_rounds_failed_total", "counter", "Rounds given up, by reason.");
    for (const auto& e : meters_) {
      // A reason has a series from its first failure on; before that the family has just its
      // header.
      for (const auto& f : e.second.failed) {
        sample(out, "qm412c_rounds_failed_total", Labels{e.second.id_labels}.add("reason", f.first),
               count(f.second));
      }
    }
    family(out, "qm412c_last_round_timestamp_seconds", "gauge",
           "Unix time of the end of the latest completed round; 0 before the first.");
    for (const auto& e : meters_) {
      sample(out, "qm412c_last_round_timestamp_seconds", Labels{e.second.id_labels},
             metric_sample_value(e.second.last_round_s));
    }
    family(out, "qm412c_round_duration_seconds", "histogram", "Time a completed round took.");
    for (const auto& e : meters_) {
      const Meter& m = e.second;
      for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
        sample(out, "qm412c_round_duration_seconds_bucket",
               Labels{m.id_labels}.add("le", metric_sample_value(kDurationBuckets[i])),
               count(m.buckets[i]));
      }
      sample(out, "qm412c_round_duration_seconds_bucket", Labels{m.id_labels}.add("le", "+Inf"),
             count(m.durations));
      sample(out, "qm412c_round_duration_seconds_sum", Labels{m.id_labels},
             metric_sample_value(m.duration_sum_s));
      sample(out, "qm412c_round_duration_seconds_count", Labels{m.id_labels}, count(m.durations));
    }
    family(out, "qm412c_active_alarms", "gauge", "Alarms raised and not cleared.");
    for (const auto& e : meters_) {
      sample(out, "qm412c_active_alarms", Labels{e.second.id_labels},
             count(e.second.alarms.size()));
    }
    family(out, "qm412c_writes_total", "counter", "Register writes, by outcome.");
    for (const auto& e : meters_) {
      for (const auto& w : e.second.writes) {
        sample(out, "qm412c_writes_total", Labels{e.second.id_labels}.add("outcome", w.first),
               count(w.second));
      }
    }
    family(out, "qm412c_line_up", "gauge", "1 while the line is open, else 0.");
    for (const auto& e : lines_) {
      sample(out, "qm412c_line_up", Labels().add("line", e.first), e.second.up ? "1" : "0");
    }
    family(out, "qm412c_line_reopens_total", "counter",
           "Times the line was opened again after it dropped out.");
    for (const auto& e : lines_) {
      sample(out, "qm412c_line_reopens_total", Labels().add("line", e.first),
             count(e.second.reopens));
    }
  }
  for (const auto& source : sources) out += source();
  // Stored without the lock, hence atomic. Two scrapes at once may overwrite each other's size,
  // which costs no more than a less exact reservation.
  last_size_.store(out.size());
  return out;
}

std::string mqtt_metrics_text(bool connected, unsigned long long connects,
                              unsigned long long dropped) {
  std::string out;
  family(out, "qm412c_mqtt_connected", "gauge", "1 while the broker is connected, else 0.");
  sample(out, "qm412c_mqtt_connected", Labels(), connected ? "1" : "0");
  family(out, "qm412c_mqtt_connects_total", "counter", "Connections made to the broker.");
  sample(out, "qm412c_mqtt_connects_total", Labels(), count(connects));
  family(out, "qm412c_mqtt_dropped_total", "counter",
         "Alarms and write results dropped from the full queue while the broker was away.");
  sample(out, "qm412c_mqtt_dropped_total", Labels(), count(dropped));
  return out;
}

std::string output_queue_metrics_text(const EventBus& bus) {
  std::string out;
  family(out, "qm412c_output_dropped_events_total", "counter",
         "Events an output lost because its queue was full.");
  // The queue's name is the sole label, so names must differ or two samples would share one
  // series.
  for (const auto& q : bus.outputs()) {
    sample(out, "qm412c_output_dropped_events_total", Labels().add("output", q->name()),
           count(q->dropped()));
  }
  return out;
}

std::string history_metrics_text(const HistoryStats& stats) {
  std::string out;
  family(out, "qm412c_history_stored_total", "counter", "Records stored in the history.");
  sample(out, "qm412c_history_stored_total", Labels(), count(stats.stored));
  family(out, "qm412c_history_failed_total", "counter",
         "Records whose first try to be stored failed.");
  sample(out, "qm412c_history_failed_total", Labels(), count(stats.failed));
  family(out, "qm412c_history_dropped_total", "counter",
         "Records lost because the history's queue was full.");
  sample(out, "qm412c_history_dropped_total", Labels(), count(stats.dropped));
  family(out, "qm412c_history_queued", "gauge", "Records waiting to be stored.");
  sample(out, "qm412c_history_queued", Labels(), count(stats.queued));
  return out;
}
