#include "settings_file.h"

#include <json/reader.h>

#include <fstream>

namespace {
constexpr const char* kKnownMembers[] = {"appSetting", "thresholdSetting", "modbus"};
}

bool load_settings_file(const std::string& path, Json::Value* out, std::string* error) {
  *out = Json::Value();
  if (path.empty()) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::string parse_error;
  Json::Value root;
  if (!Json::parseFromStream(builder, in, &root, &parse_error)) {
    *error = path + ": not JSON: " + parse_error;
    return false;
  }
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
