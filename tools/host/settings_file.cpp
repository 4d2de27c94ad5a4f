/*
 * Reads a JSON settings file and accepts it only if it is an object whose top-level members are
 * all in a fixed list; what they contain is not looked at.
 */
#include "settings_file.h"

#include "json_file.h"

namespace {
constexpr const char* kKnownMembers[] = {"appSetting", "thresholdSetting", "modbus", "report",
                                         "history"};
}

bool load_settings_file(const std::string& path, Json::Value* out, std::string* error) {
  *out = Json::Value();
  // On a later failure *out stays null: root is moved into it after the last check.
  if (path.empty()) return true;
  Json::Value root;
  if (!read_json_file(path, &root, error)) return false;
  if (!root.isObject()) {
    *error = path + ": expected an object";
    return false;
  }
  for (const std::string& key : root.getMemberNames()) {
    bool known = false;
    for (const char* k : kKnownMembers) known = known || key == k;
    if (!known) {
      *error = path + ": " + key + ": unknown member";
      return false;
    }
  }
  *out = std::move(root);
  return true;
}
