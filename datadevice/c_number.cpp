#include "c_number.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>

namespace c_number {

namespace {

// Made once, never freed: the "C" locale is built in and cannot fail to load.
locale_t c_locale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

double to_double(const std::string& text) {
  return ::strtod_l(text.c_str(), nullptr, c_locale());
}

int to_int(const std::string& text) {
  // atoi is strtol narrowed to int.
  return static_cast<int>(::strtol_l(text.c_str(), nullptr, 10, c_locale()));
}

std::string decimal(unsigned long value) {
  char buffer[24];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

}  // namespace c_number
