#pragma once
// The text the compact JSON writer gives a double, formed without snprintf: "%.17g" in the
// C locale, ".0" appended when that text has neither point nor exponent, and "null",
// "1e+9999", "-1e+9999" for NaN and the two infinities.
#include <cstddef>

namespace qm412c {
namespace snapshot_text_number {

// The longest text: sign, 17 digits, point and "e-308", or sign, "0.0000" and 17 digits.
constexpr std::size_t kMaxLength = 32;

// Writes the text of `value` at `out`, which holds kMaxLength bytes; returns its length.
std::size_t format(double value, char* out);

}  // namespace snapshot_text_number
}  // namespace qm412c
