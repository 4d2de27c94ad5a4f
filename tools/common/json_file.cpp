#include "json_file.h"

#include <json/reader.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

std::string member_path(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "." + name;
}

// The first whole number that no signed 64-bit integer holds, by its member path. The
// parser keeps 2^63 to 2^64 - 1 as unsigned: every signed conversion of it would throw.
bool find_unsigned_only(const Json::Value& v, const std::string& where, std::string* found) {
  if (v.type() == Json::uintValue && !v.isInt64()) {
    *found = where;
    return true;
  }
  if (v.isArray()) {
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
      if (find_unsigned_only(v[i], where + "[" + std::to_string(i) + "]", found)) return true;
    }
  } else if (v.isObject()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (find_unsigned_only(*it, member_path(where, it.name()), found)) return true;
    }
  }
  return false;
}

}  // namespace

bool read_json_file(const std::string& path, Json::Value* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();  // an empty file leaves `text` failed and empty: the parser says so
  if (in.bad()) {
    *error = path + ": cannot be read";
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = kJsonDepthLimit;
  const std::string doc = text.str();
  Json::Value root;
  std::string parse_error;
  try {
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(doc.data(), doc.data() + doc.size(), &root, &parse_error)) {
      *error = path + ": not JSON: " + parse_error;
      return false;
    }
  } catch (const Json::Exception&) {
    // The parser's only throw: its nesting limit.
    *error = path + ": not JSON: nested deeper than " + std::to_string(kJsonDepthLimit) + " levels";
    return false;
  }
  std::string where;
  if (find_unsigned_only(root, "", &where)) {
    *error = path + ": " + (where.empty() ? "the value" : where) +
             ": a whole number beyond 9223372036854775807";
    return false;
  }
  *out = std::move(root);
  return true;
}

bool json_whole_number(const Json::Value& v, long long lo, long long hi, long long* out) {
  // isInt64 first: it is false for every number that asInt64 would refuse by throwing.
  if (!v.isInt64()) return false;
  const long long n = v.asInt64();
  if (n < lo || n > hi) return false;
  *out = n;
  return true;
}
