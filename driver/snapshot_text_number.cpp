#include "snapshot_text_number.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace qm412c {
namespace snapshot_text_number {
namespace {

constexpr int kPrecision = 17;  // the writer's significant digits

// The digits of a finite, non-zero magnitude rounded to kPrecision significant digits:
// `digits` (with `count` of them, trailing zeros included) times 10^(exponent - count + 1).
struct Decimal {
  std::uint64_t digits = 0;
  int count = 0;
  int exponent = 0;
};

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 u128;

constexpr int kMaxPow5 = 55;   // 5^55 < 2^128
constexpr int kMaxPow10 = 38;  // 10^38 < 2^128

template <int N>
constexpr std::array<u128, N + 1> powers(unsigned base) {
  std::array<u128, N + 1> p{};
  p[0] = 1;
  for (int i = 1; i <= N; ++i) p[i] = p[i - 1] * base;
  return p;
}
constexpr std::array<u128, kMaxPow5 + 1> kPow5 = powers<kMaxPow5>(5);
constexpr std::array<u128, kMaxPow10 + 1> kPow10 = powers<kMaxPow10>(10);

int bit_length(u128 x) {
  const std::uint64_t high = static_cast<std::uint64_t>(x >> 64);
  if (high != 0) return 128 - __builtin_clzll(high);
  const std::uint64_t low = static_cast<std::uint64_t>(x);
  return low != 0 ? 64 - __builtin_clzll(low) : 0;
}

// The magnitude m * 2^e is taken exactly as the integer n times 10^-k, which 128 bits hold
// for every double of a meter's range; rounding it to kPrecision digits is then exact,
// ties to even as the C library rounds. False when 128 bits do not hold it.
bool exact_decimal(std::uint64_t m, int e, Decimal* out) {
  const int zeros = __builtin_ctzll(m);
  m >>= zeros;
  e += zeros;
  u128 n;
  int k = 0;
  if (e >= 0) {
    if (bit_length(m) + e > 128) return false;
    n = static_cast<u128>(m) << e;
  } else {
    k = -e;
    if (k > kMaxPow5 || bit_length(m) + bit_length(kPow5[k]) > 128) return false;
    n = static_cast<u128>(m) * kPow5[k];
  }
  // Number of decimal digits of n, from its bit length (1233 / 4096 ~ log10(2)).
  const int guess = (bit_length(n) * 1233) >> 12;
  const int count = guess + (n >= kPow10[guess] ? 1 : 0);
  out->exponent = count - 1 - k;
  if (count <= kPrecision) {
    out->digits = static_cast<std::uint64_t>(n);
    out->count = count;
    return true;
  }
  const u128 unit = kPow10[count - kPrecision];
  std::uint64_t q = static_cast<std::uint64_t>(n / unit);
  const u128 rest = n % unit;
  const u128 half = unit / 2;
  if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  if (q == static_cast<std::uint64_t>(kPow10[kPrecision])) {
    q /= 10;
    ++out->exponent;
  }
  out->digits = q;
  out->count = kPrecision;
  return true;
}
#else
bool exact_decimal(std::uint64_t, int, Decimal*) {
  return false;
}
#endif

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Exactly eight digits of v < 10^8, in 32-bit arithmetic (cheap on the 32-bit target too).
void eight_digits(std::uint32_t v, char* out) {
  for (int i = 6; i >= 0; i -= 2) {
    std::memcpy(out + i, kPairs + 2 * (v % 100), 2);
    v /= 100;
  }
}

// The digits of v < 10^17, written at `out`; returns their number.
int decimal_digits(std::uint64_t v, char* out) {
  constexpr std::uint32_t kEight = 100000000;
  if (v < kEight) {
    return static_cast<int>(std::to_chars(out, out + 8, static_cast<std::uint32_t>(v)).ptr - out);
  }
  const std::uint32_t high = static_cast<std::uint32_t>(v / kEight);
  const int n = static_cast<int>(std::to_chars(out, out + 9, high).ptr - out);
  eight_digits(static_cast<std::uint32_t>(v % kEight), out + n);
  return n + 8;
}

// "%.17g" of the decimal: plain notation for exponents -4 to 16, else d.ddde+XX; trailing
// zeros of the fraction dropped. A plain integral text gets the writer's ".0".
std::size_t write_general(const Decimal& d, char* out) {
  char digits[24];
  int length = decimal_digits(d.digits, digits);
  while (length > 1 && digits[length - 1] == '0') --length;
  char* p = out;
  const int x = d.exponent;
  if (x < -4 || x >= kPrecision) {
    *p++ = digits[0];
    if (length > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(length - 1));
      p += length - 1;
    }
    *p++ = 'e';
    *p++ = x < 0 ? '-' : '+';
    const int magnitude = x < 0 ? -x : x;
    if (magnitude < 10) *p++ = '0';
    p = std::to_chars(p, p + 4, magnitude).ptr;
  } else if (x >= 0) {
    const int whole = x + 1;
    if (length <= whole) {
      std::memcpy(p, digits, static_cast<std::size_t>(length));
      p += length;
      for (int i = length; i < whole; ++i) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    } else {
      std::memcpy(p, digits, static_cast<std::size_t>(whole));
      p += whole;
      *p++ = '.';
      std::memcpy(p, digits + whole, static_cast<std::size_t>(length - whole));
      p += length - whole;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int i = -1; i > x; --i) *p++ = '0';
    std::memcpy(p, digits, static_cast<std::size_t>(length));
    p += length;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace

std::size_t format(double value, char* out) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const unsigned biased = static_cast<unsigned>((bits >> 52) & 0x7FF);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) {
    const char* word = m != 0 ? "null" : negative ? "-1e+9999" : "1e+9999";
    const std::size_t n = std::strlen(word);
    std::memcpy(out, word, n);
    return n;
  }
  char* p = out;
  if (negative) *p++ = '-';
  if (biased == 0 && m == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }
  int e = -1074;
  if (biased != 0) {
    m |= std::uint64_t{1} << 52;
    e = static_cast<int>(biased) - 1075;
  }
  Decimal d;
  if (exact_decimal(m, e, &d)) return static_cast<std::size_t>(p + write_general(d, p) - out);
  // The standard library's text is "%.17g" in the C locale too, only slower.
  const double magnitude = negative ? -value : value;
  std::size_t n = static_cast<std::size_t>(
      std::to_chars(p, out + kMaxLength, magnitude, std::chars_format::general, kPrecision).ptr -
      p);
  // The writer marks a number that reads back as an integer as a double.
  if (std::memchr(p, '.', n) == nullptr && std::memchr(p, 'e', n) == nullptr) {
    std::memcpy(p + n, ".0", 2);
    n += 2;
  }
  return static_cast<std::size_t>(p + n - out);
}

}  // namespace snapshot_text_number
}  // namespace qm412c
