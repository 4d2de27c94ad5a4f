/*
 * Turns stored rounds of one meter into plot series. Rows that pass the filter are decoded one by
 * one into rounds holding just the wanted signals, with long pauses marked; a second pass then
 * thins the rounds and writes them as JSON. The time array and the value arrays grow together, so
 * one index means the same moment in all of them.
 */
#include "web_history.h"

#include <cstdio>

#include "history_store.h"
#include "round_values.h"

namespace {

struct Round {
  long long t_ms = 0;
  bool gap_before = false;
  std::vector<Json::Value> values;
};

// The stored time (local, "YYYY-MM-DD HH:MM:SS") as Unix seconds; false when it is not one.
bool stored_seconds(const std::string& text, long long* out) {
  std::tm tm{};
  // Catches trailing text: with one more character after the seconds sscanf returns 7, not 6, and
  // the time is refused.
  char tail = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail) != 6) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime work out whether daylight saving applies, as the stored text does not say.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  *out = static_cast<long long>(t);
  return true;
}

// Where each wanted signal sits in a round's values; -1 for a name it does not hold.
std::vector<long> signal_places(const RoundValues& values, const std::vector<std::string>& names) {
  std::vector<long> places;
  for (const std::string& name : names) {
    long place = -1;
    for (std::size_t i = 0; i < values.values.size(); ++i) {
      // No early exit: if a name occurs twice, the later place wins.
      if (values.values[i].name == name) place = static_cast<long>(i);
    }
    places.push_back(place);
  }
  return places;
}

}  // namespace

bool history_plot(const std::string& path, const PlotQuery& query, Json::Value* out,
                  std::string* error) {
  HistoryStore store;
  if (!store.open_for_reading(path, error)) return false;
  HistoryFilter filter;
  filter.by_data_id = true;
  filter.data_id = query.data_id;
  filter.from = history_time_text(query.from);
  // One second past query.to, which PlotQuery counts as included.
  filter.to = history_time_text(query.to + 1);
  std::vector<Round> rounds;
  std::vector<long> places;
  long long previous_s = 0;
  const bool ok = store.for_each(
      filter,
      [&](const HistoryRow& row) {
        long long s = 0;
        if (!stored_seconds(row.time, &s)) return;
        const auto values = record_values(row.record.data(), row.record.size(), {});
        if (!values) return;
        // Looked up once, from the first round that decodes; later rounds are read by the same
        // places, and the bounds check below gives null where a round is shorter.
        if (places.empty()) places = signal_places(*values, query.signals);
        Round r;
        r.t_ms = s * 1000;
        // Rows skipped above leave previous_s alone, so they widen the pause. With gap_s 10, a
        // pause of 10 s is no gap and one of 11 s is.
        r.gap_before = !rounds.empty() && s - previous_s > query.gap_s;
        previous_s = s;
        for (const long p : places) {
          if (p < 0 || static_cast<std::size_t>(p) >= values->values.size()) {
            r.values.emplace_back();
            continue;
          }
          const SignalValue& v = values->values[static_cast<std::size_t>(p)];
          r.values.push_back(json_number(v.value, v.text));
        }
        rounds.push_back(std::move(r));
      },
      error);
  if (!ok) return false;

  const std::size_t limit = query.max_points < 1 ? 1 : query.max_points;
  // Rounded up so that the limit holds: 5000 rounds with a limit of 2000 give step 3 and 1667 kept
  // rounds.
  const std::size_t step = (rounds.size() + limit - 1) / limit;
  Json::Value root(Json::objectValue);
  Json::Value& times = root["t"] = Json::Value(Json::arrayValue);
  Json::Value& series = root["series"] = Json::Value(Json::arrayValue);
  for (const std::string& name : query.signals) {
    Json::Value s(Json::objectValue);
    s["name"] = name;
    s["values"] = Json::Value(Json::arrayValue);
    series.append(s);
  }
  bool gap = false;
  long long last_kept_ms = 0;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    // Carried over thinned-out rounds, so a pause before a dropped round still shows at the next
    // kept one.
    gap = gap || rounds[i].gap_before;
    if (step > 1 && i % step != 0) continue;
    if (gap && i > 0) {
      // Halfway between the two kept rounds: 10000 and 40000 ms give a null point at 25000.
      times.append(static_cast<Json::Int64>((last_kept_ms + rounds[i].t_ms) / 2));
      for (Json::Value& s : series) s["values"].append(Json::nullValue);
    }
    gap = false;
    times.append(static_cast<Json::Int64>(rounds[i].t_ms));
    for (std::size_t k = 0; k < series.size(); ++k) {
      series[static_cast<Json::ArrayIndex>(k)]["values"].append(rounds[i].values[k]);
    }
    last_kept_ms = rounds[i].t_ms;
  }
  root["rounds"] = static_cast<Json::UInt64>(rounds.size());
  *out = std::move(root);
  return true;
}
