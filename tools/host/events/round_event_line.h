#pragma once
// The JSON line of a round event, written straight from the round's pre-formed value texts:
// byte for byte what JsonCpp's stream writer makes of the same event (members in name
// order, 9 significant digits, UTF-8 unescaped), at a fraction of its cost, since a
// gateway writes one such line per meter and round.
#include <cstddef>
#include <string>
#include <vector>

#include "event.h"

class RoundEventLine {
 public:
  // The line of `e` (a round event), valid until the next call.
  const std::string& write(const Event& e);

 private:
  // The snapshot's members in the order the writer gives them, formed again only when
  // the values come with other names.
  void order_members(const RoundValues& values);

  struct Member {
    std::size_t index;  // into the values
    std::string name;   // valid UTF-8
    std::string key;    // `"name":`, escaped
  };
  std::vector<std::string> names_;
  std::vector<Member> members_;
  std::string line_;
};

// `text` (valid UTF-8) as a JSON string, quoted and escaped as JsonCpp does with UTF-8
// emitted as it is, appended to `out`.
void append_json_string(std::string& out, const std::string& text);
// A value's number as JsonCpp writes json_number(value, text) with 9 significant digits.
void append_json_number(std::string& out, float value, const std::string& text);
