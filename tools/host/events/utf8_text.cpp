/*
 * Makes texts and whole JSON trees valid UTF-8. The text version copies well-formed sequences and
 * puts U+FFFD for each other byte; the JSON version applies it to strings and member names at
 * every depth.
 */
#include "utf8_text.h"

#include <cstddef>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `s[i]`, 0 when there is none.
std::size_t sequence_length(const std::string& s, std::size_t i) {
  const auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong form
    if (c == 0xED) hi = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong form
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed; this check also keeps the reads
  // below in range.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string valid_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text, i);
    if (n == 0) {
      out += kReplacement;
      // Only one byte is skipped, so a good character after a broken start survives: E2 82 41
      // gives two U+FFFD and then "A".
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

Json::Value valid_utf8(const Json::Value& v) {
  if (v.isString()) return Json::Value(valid_utf8(v.asString()));
  if (v.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : v) out.append(valid_utf8(item));
    return out;
  }
  if (v.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = v.begin(); it != v.end(); ++it) out[valid_utf8(it.name())] = valid_utf8(*it);
    return out;
  }
  return v;
}
