#pragma once
// The text of a float in the alarm texts: nine significant digits, as "%.9g" writes the
// value widened to double and as boost::lexical_cast<std::string> gives it, without the
// stream that lexical_cast sets up for every call.
#include <charconv>
#include <cstddef>
#include <string>

namespace float_text {

// The longest text: sign, nine digits, point and a two-digit exponent ("-1.23456789e-38"),
// or sign, "0.000" and nine digits; "-inf" and "-nan" are shorter.
constexpr std::size_t kMaxLength = 15;

// Writes the text of `value` at `out`, which holds kMaxLength bytes; returns its length.
inline std::size_t format(float value, char* out) {
  const std::to_chars_result r =
      std::to_chars(out, out + kMaxLength, value, std::chars_format::general, 9);
  return static_cast<std::size_t>(r.ptr - out);
}

inline std::string text(float value) {
  char buffer[kMaxLength];
  return std::string(buffer, format(value, buffer));
}

}  // namespace float_text
