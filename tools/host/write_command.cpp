#include "write_command.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modbus_frame.h"

namespace {

bool parse_word(const std::string& text, std::uint16_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xFFFFu) return false;
  *out = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::vector<unsigned char> WriteCommand::input() const {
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
  *out = std::move(w);
  return true;
}
