/*
 * Reads the report filters in two layers. parse_report_settings walks the signal ids and hands
 * each one's object to parse_entry, which checks it against the kReportTests table and sets the
 * flag and amount that the matching row points to. Both build their result in a local and assign
 * it to the caller's object only after the last check, so an error part-way through leaves nothing
 * half read.
 */
#include "report_settings.h"

#include <cmath>

namespace {

// The three tests, each enabled by its member.
struct ReportTest {
  const char* name;
  bool zero_allowed;
  bool SMDVDevice::BAOSetting::*enabled;
  float SMDVDevice::BAOSetting::*amount;
};

constexpr ReportTest kReportTests[] = {
    {"absolute", true, &SMDVDevice::BAOSetting::absolute_enabled,
     &SMDVDevice::BAOSetting::absolute_change},
    {"percent", true, &SMDVDevice::BAOSetting::percent_enabled,
     &SMDVDevice::BAOSetting::percent_change},
    {"period_minutes", false, &SMDVDevice::BAOSetting::periodic_enabled,
     &SMDVDevice::BAOSetting::period_minutes},
};

constexpr double kLargest = 1e9;  // far past any sensible change or period

bool parse_entry(const Json::Value& entry, const std::string& where, SMDVDevice::BAOSetting* out,
                 std::string* error) {
  if (!entry.isObject()) {
    *error = where + ": expected an object of \"absolute\", \"percent\", \"period_minutes\"";
    return false;
  }
  for (const std::string& key : entry.getMemberNames()) {
    bool known = false;
    for (const ReportTest& t : kReportTests) known = known || key == t.name;
    if (!known) {
      *error = where + "." + key + ": unknown member";
      return false;
    }
  }
  SMDVDevice::BAOSetting b;
  bool any = false;
  for (const ReportTest& t : kReportTests) {
    const Json::Value& v = entry[t.name];
    // A null member counts as absent: {"percent": null} passes the name check, sets nothing and
    // ends at the "names no test" error.
    if (v.isNull()) continue;
    // asDouble throws on an object or array, so it is called for numbers only.
    const double d = v.isNumeric() ? v.asDouble() : -1.0;
    // 0 passes for "absolute" and "percent" but not for "period_minutes".
    if (!v.isNumeric() || !std::isfinite(d) || d < 0.0 || (d == 0.0 && !t.zero_allowed) ||
        d > kLargest) {
      *error = where + "." + t.name + ": expected a number from " +
               (t.zero_allowed ? "0" : "above 0") + " to 1e9";
      return false;
    }
    b.*t.enabled = true;
    b.*t.amount = static_cast<float>(d);
    any = true;
  }
  if (!any) {
    *error = where + ": names no test (\"absolute\", \"percent\" or \"period_minutes\")";
    return false;
  }
  *out = b;
  return true;
}

}  // namespace

bool parse_report_settings(const Json::Value& report, ReportSettings* out, std::string* error) {
  if (report.isNull()) return true;
  if (!report.isObject()) {
    *error = "report: expected an object of signal ids";
    return false;
  }
  ReportSettings settings;
  for (auto it = report.begin(); it != report.end(); ++it) {
    const std::string id = it.name();
    if (id.empty()) {
      *error = "report: a signal id is empty";
      return false;
    }
    // The subscript adds the id before its entry is parsed; on failure the local map is dropped
    // with it.
    if (!parse_entry(*it, "report." + id, &settings[id], error)) return false;
  }
  *out = std::move(settings);
  return true;
}
