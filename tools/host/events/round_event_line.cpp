#include "round_event_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "round_values.h"
#include "utf8_text.h"

namespace {

constexpr const char kUpdateTime[] = "更新时间";

void append_integer(std::string& out, long long n) {
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// `text` in the form "%.9g" gives the double nearest it, when `text` is a shortest float
// text (at most 9 significant digits, so the rounding to 9 keeps them): false otherwise.
bool append_as_9g(std::string& out, const std::string& text) {
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  char digits[24];
  int count = 0;
  int point = -1;   // digits before the decimal point (-1: none seen yet)
  int leading = 0;  // zeros before the first significant digit
  int seen = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (point >= 0) return false;
      point = seen;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++seen;
    if (count == 0 && c == '0') {
      ++leading;
      continue;
    }
    if (count == static_cast<int>(sizeof digits)) return false;
    digits[count++] = c;
  }
  if (seen == 0) return false;
  if (point < 0) point = seen;
  int exponent = 0;
  if (i < text.size()) {
    if (text[i] != 'e') return false;
    const char* first = text.data() + i + 1;
    const char* last = text.data() + text.size();
    if (first < last && *first == '+') ++first;
    const std::from_chars_result r = std::from_chars(first, last, exponent);
    if (r.ec != std::errc() || r.ptr != last) return false;
  }
  while (count > 0 && digits[count - 1] == '0') --count;
  if (count == 0 || count > 9) return false;
  // The decimal exponent of the first significant digit.
  const int x = point - leading - 1 + exponent;
  // Formed in place and appended at once: a gateway writes 98 of them per meter and round.
  char buf[40];
  char* p = buf;
  const auto put = [&p](const char* from, int n) {
    std::memcpy(p, from, static_cast<std::size_t>(n));
    p += n;
  };
  if (negative) *p++ = '-';
  if (x < -4 || x >= 9) {
    *p++ = digits[0];
    if (count > 1) {
      *p++ = '.';
      put(digits + 1, count - 1);
    }
    *p++ = 'e';
    *p++ = x < 0 ? '-' : '+';
    const int a = x < 0 ? -x : x;
    if (a < 10) *p++ = '0';
    p = std::to_chars(p, buf + sizeof buf, a).ptr;
  } else if (x < 0) {
    *p++ = '0';
    *p++ = '.';
    for (int k = 0; k < -x - 1; ++k) *p++ = '0';
    put(digits, count);
  } else if (count <= x + 1) {
    put(digits, count);
    for (int k = count; k < x + 1; ++k) *p++ = '0';
    put(".0", 2);  // as the writer marks a double with no fraction
  } else {
    put(digits, x + 1);
    *p++ = '.';
    put(digits + x + 1, count - x - 1);
  }
  out.append(buf, p);
  return true;
}

}  // namespace

void append_json_string(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_json_number(std::string& out, float value, const std::string& text) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The same choice as json_number: whole numbers as integers.
  if (std::fabs(value) < 9.0e15f && std::nearbyint(value) == value) {
    append_integer(out, static_cast<long long>(value));
    return;
  }
  if (append_as_9g(out, text)) return;
  // A text that is no shortest float text: the writer's own way.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", std::strtod(text.c_str(), nullptr));
  const std::string written = buf;
  out += written;
  if (written.find_first_of(".e") == std::string::npos) out += ".0";
}

void RoundEventLine::order_members(const RoundValues& values) {
  names_.clear();
  for (const SignalValue& v : values.values) names_.push_back(v.name);
  // As a JSON object holds them: one member per name (the last value given wins), then
  // per valid UTF-8 name, in byte order.
  std::map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < values.values.size(); ++i) by_name[values.values[i].name] = i;
  std::map<std::string, std::size_t> by_valid_name;
  for (const auto& [name, index] : by_name) by_valid_name[valid_utf8(name)] = index;
  members_.clear();
  for (const auto& [name, index] : by_valid_name) {
    std::string key;
    append_json_string(key, name);
    key += ':';
    members_.push_back(Member{index, name, std::move(key)});
  }
}

const std::string& RoundEventLine::write(const Event& e) {
  std::string& out = line_;
  out.clear();
  out += '{';
  if (e.has_meter) {
    out += "\"data_id\":";
    append_integer(out, e.data_id);
    out += ',';
  }
  out += "\"duration_ms\":";
  append_integer(out, e.duration_ms);
  out += ",\"errors\":";
  append_integer(out, e.errors);
  out += ",\"event\":\"round\",\"line\":";
  append_json_string(out, valid_utf8(e.line));
  out += ",\"round\":";
  append_integer(out, e.round);
  out += ",\"snapshot\":";
  if (e.values == nullptr) {
    out += "null";
  } else {
    const RoundValues& values = *e.values;
    const bool same =
        names_.size() == values.values.size() &&
        std::equal(names_.begin(), names_.end(), values.values.begin(),
                   [](const std::string& n, const SignalValue& v) { return n == v.name; });
    if (!same) order_members(values);
    // The stamp is one more member, placed by its name among the others.
    const bool stamp = !values.update_time.empty();
    bool stamp_written = !stamp;
    bool first = true;
    const std::string stamp_key = kUpdateTime;
    const auto write_stamp = [&] {
      out += first ? "{" : ",";
      first = false;
      append_json_string(out, stamp_key);
      out += ':';
      append_json_string(out, valid_utf8(values.update_time));
      stamp_written = true;
    };
    for (const Member& m : members_) {
      if (!stamp_written) {
        const int order = m.name.compare(stamp_key);
        if (order >= 0) {
          write_stamp();
          if (order == 0) continue;  // the stamp takes the place of a value of its name
        }
      }
      out += first ? "{" : ",";
      first = false;
      out += m.key;
      const SignalValue& v = values.values[m.index];
      append_json_number(out, v.value, v.text);
    }
    if (!stamp_written) write_stamp();
    out += first ? "{}" : "}";
  }
  out += ",\"state\":\"";
  out += meter_state_name(e.state);
  out += "\",\"time\":\"";
  out += iso8601(e.time);
  out += "\"}";
  return out;
}
