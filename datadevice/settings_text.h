#pragma once
// Reading settings values as text without letting the JSON library's conversion
// exceptions escape: a value of the wrong shape is reported once and treated as absent.
#include <json/value.h>

#include <string>

namespace settings_text {

// Writes the one diagnostic line for a settings value of the wrong shape.
void report_shape(const std::string& path, const char* what);

// The member `name` of `object`, or null when `object` is not an object (reported unless
// `object` is null).
const Json::Value& member_of(const Json::Value& object, const char* name, const char* path);

// The text of a string, number or boolean, as Json::Value::asString gives it. False for
// null, and for an array or object (reported under `path`).
bool text_of(const Json::Value& value, const std::string& path, std::string* out);

// The member's text when the member is present and its text is not empty.
bool non_empty_text(const Json::Value& object, const char* key, const std::string& where,
                    std::string* out);

}  // namespace settings_text
