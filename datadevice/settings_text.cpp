/*
 * Guards for reading JSON settings: each looks at a value's type before the library call that
 * would throw on it, so callers get null or false and at most one diagnostic line.
 */
#include "settings_text.h"

#include "diagnostic_line.h"

namespace settings_text {

void report_shape(const std::string& path, const char* what) {
  diagnostic_line::Line() << "setting " << path << " ignored: " << what;
}

const Json::Value& member_of(const Json::Value& object, const char* name, const char* path) {
  if (object.isObject()) return object[name];
  if (!object.isNull()) report_shape(path, "the settings are not an object");
  // The shared null lives as long as the program, so the returned reference stays valid.
  return Json::Value::nullSingleton();
}

bool text_of(const Json::Value& value, const std::string& path, std::string* out) {
  if (value.isNull()) return false;
  if (value.isArray() || value.isObject()) {
    report_shape(path, "not a text or number");
    return false;
  }
  *out = value.asString();
  return true;
}

bool non_empty_text(const Json::Value& object, const char* key, const std::string& where,
                    std::string* out) {
  // `object` must be an object or null, since the lookup throws on other types.
  const Json::Value& v = object[key];
  return !v.isNull() && text_of(v, where + key, out) && !out->empty();
}

}  // namespace settings_text
