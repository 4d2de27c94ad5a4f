#pragma once
// The settings file of the bench host: the device's JSON settings, whose members are the
// device's own ("appSetting", "thresholdSetting") and the host's ("modbus", "history").
#include <json/value.h>

#include <string>

// Reads `path` (empty: no settings, a null value). False with `error` naming the file and
// the member for a file that cannot be read, is not JSON, or has an unknown member.
bool load_settings_file(const std::string& path, Json::Value* out, std::string* error);
