/*
 * Turns a JSON object into settings by looking up each key in a table of names, target fields and
 * inclusive ranges. Values gather in a local copy that starts from the defaults, so the caller's
 * struct changes only on success. The first fault ends the parse with the member named in the
 * error.
 */
#include "history_settings.h"

namespace {

struct Member {
  const char* name;
  long long HistorySettings::*field;
  long long lo;
  long long hi;
};

// max_bytes below a few pages could never hold a batch; the others are bounded so that
// their products (ms to seconds, records to bytes) stay far inside 64 bits.
constexpr Member kMembers[] = {
    {"batch_interval_ms", &HistorySettings::batch_interval_ms, 10, 3600000},
    {"batch_records", &HistorySettings::batch_records, 1, 100000},
    {"queue_records", &HistorySettings::queue_records, 1, 10000000},
    {"busy_timeout_ms", &HistorySettings::busy_timeout_ms, 0, 600000},
    {"max_bytes", &HistorySettings::max_bytes, 0, 1LL << 50},
    {"max_age_days", &HistorySettings::max_age_days, 0, 100000},
};

}  // namespace

bool parse_history_settings(const Json::Value& section, HistorySettings* out, std::string* error) {
  HistorySettings s;
  if (section.isNull()) {
    *out = s;
    return true;
  }
  if (!section.isObject()) {
    *error = "history: expected an object";
    return false;
  }
  for (const std::string& key : section.getMemberNames()) {
    const Member* found = nullptr;
    for (const Member& m : kMembers) {
      if (key == m.name) found = &m;
    }
    if (found == nullptr) {
      *error = "history." + key + ": unknown member";
      return false;
    }
    const Json::Value& v = section[key];
    const std::string range = std::to_string(found->lo) + " to " + std::to_string(found->hi);
    // The isInt64 test must precede asInt64, which throws on a number that does not fit; 1000.0
    // passes as whole, 1.5 does not.
    if (!v.isIntegral() || !v.isInt64() || v.asInt64() < found->lo || v.asInt64() > found->hi) {
      *error = "history." + key + ": expected a whole number from " + range;
      return false;
    }
    s.*(found->field) = v.asInt64();
  }
  // The table's range lets 1 to 262143 through: 1000 passes there but is refused here, while 0
  // stays valid.
  if (s.max_bytes != 0 && s.max_bytes < kHistoryMinBytes) {
    *error =
        "history.max_bytes: expected 0 (no limit) or at least " + std::to_string(kHistoryMinBytes);
    return false;
  }
  *out = s;
  return true;
}
