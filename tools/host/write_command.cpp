/*
 * Parses an address and its values from text and packs them into the bytes of a device command.
 * parse_write_command() splits at the first "=" and then at each comma, puts each piece through
 * parse_word(), and fills *out only when every check has passed.
 */
#include "write_command.h"

#include <cstring>

#include "modbus_frame.h"

namespace {

// Decimal digits, or 0x and hex digits; nothing else: no sign, no blank, and a leading
// zero is a decimal zero, never a mark of octal.
bool parse_word(const std::string& text, std::uint16_t* out) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::size_t first = hex ? 2 : 0;
  // Refuses an empty piece. "0x" alone is too short to count as hex and fails at its "x".
  if (text.size() <= first) return false;
  unsigned long v = 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0) return false;
    v = v * (hex ? 16u : 10u) + static_cast<unsigned long>(digit);
    // Checked at each digit, so v is at most 65535 before the next multiplication and a long text
    // cannot overflow it.
    if (v > 0xFFFFu) return false;
  }
  *out = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::vector<unsigned char> WriteCommand::input() const {
  // Two bytes per word: "5=1,2" gives six.
  std::vector<unsigned char> bytes(2 + 2 * values.size());
  std::memcpy(bytes.data(), &address, sizeof address);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::memcpy(bytes.data() + 2 + 2 * i, &values[i], sizeof values[i]);
  }
  return bytes;
}

bool parse_write_command(const std::string& text, WriteCommand* out, std::string* error) {
  const std::size_t eq = text.find('=');
  WriteCommand w;
  w.text = text;
  if (eq == std::string::npos || !parse_word(text.substr(0, eq), &w.address)) {
    *error = "--write " + text + ": expected ADDR=VALUE or ADDR=V1,V2,...";
    return false;
  }
  std::size_t from = eq + 1;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    std::uint16_t v;
    // Without a further comma the length is huge and substr() stops at the end of the text. A
    // trailing comma leaves an empty piece, which is refused.
    if (!parse_word(text.substr(from, comma - from), &v)) {
      *error = "--write " + text + ": values are whole numbers from 0 to 65535";
      return false;
    }
    w.values.push_back(v);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (w.values.size() > smd::kMaxWriteRegisters) {
    *error = "--write " + text + ": at most 123 values";
    return false;
  }
  // The meter would refuse it with an exception; better refused before anything is sent.
  if (w.address + w.values.size() - 1 > 0xFFFFu) {
    *error = "--write " + text + ": past register 65535";
    // For 65535=1,2 the last register would be 65535 + 2 - 1 = 65536.
    return false;
  }
  *out = std::move(w);
  return true;
}
