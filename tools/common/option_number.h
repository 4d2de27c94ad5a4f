#pragma once
// A whole decimal number given on a command line, within [lo, hi].
#include <cerrno>
#include <cstdlib>

template <typename Int>
bool option_number(const char* text, long long lo, long long hi, Int* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<Int>(v);
  return true;
}
