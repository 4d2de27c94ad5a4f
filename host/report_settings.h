#pragma once
// The host's analog report filters of a device, from the member "report" of its settings:
// per signal id, the tests after which a value is reported again (a change by more than an
// absolute amount or by more than a percentage of the last report, or a report period).
#include <json/value.h>

#include <map>
#include <string>

#include "smd_vdevice.h"

using ReportSettings = std::map<std::string, SMDVDevice::BAOSetting>;

// Reads `report` into `out`, replacing every filter (null: `out` stays as it is); each
// filter starts with no report made. On a bad or unknown member returns false and names it,
// as "report.0418101001.percent: ...", in `error`; `out` is then unchanged.
bool parse_report_settings(const Json::Value& report, ReportSettings* out, std::string* error);
