#pragma once
// Diagnostic lines on standard output, each formed whole and then written in one piece and
// flushed: lines from two threads at once (rounds on the receive thread, commands on the
// control thread) never tear into each other.
#include <charconv>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace diagnostic_line {

inline void write_whole(const char* text, std::size_t length) {
  std::cout.write(text, static_cast<std::streamsize>(length));
  std::cout.flush();
}

// `prefix` followed by `number` in decimal: formed on the stack, for the lines of every
// round and every command.
template <typename Integer>
void write_number(const char* prefix, Integer number) {
  char line[96];
  const std::size_t n = std::strlen(prefix);
  if (n > sizeof line - 24) return;
  std::memcpy(line, prefix, n);
  char* end = std::to_chars(line + n, line + sizeof line - 1, number).ptr;
  *end++ = '\n';
  write_whole(line, static_cast<std::size_t>(end - line));
}

// Any other line, formatted as standard output formats it: `Line() << "AI " << id;` writes
// the line when the expression ends.
class Line {
 public:
  Line() { out_.imbue(std::cout.getloc()); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line() {
    out_ << '\n';
    const std::string text = out_.str();
    write_whole(text.data(), text.size());
  }
  template <typename T>
  Line& operator<<(const T& value) {
    out_ << value;
    return *this;
  }

 private:
  std::ostringstream out_;
};

}  // namespace diagnostic_line
