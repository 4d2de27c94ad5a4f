#pragma once
// Numbers in settings texts, read as atof and atoi read them in the "C" locale: a host
// that switches the process to a comma-decimal locale must not turn "250.5" into 250.
#include <string>

namespace c_number {

// The longest numeric prefix of `text` (leading blanks skipped); 0 when there is none.
double to_double(const std::string& text);
int to_int(const std::string& text);

// `value` in plain decimal, whatever the global locale's digit grouping.
std::string decimal(unsigned long value);

}  // namespace c_number
