#pragma once
// The update time's member of the snapshot, set without allocating: the JSON library
// allocates every text it is given, and the time changes every round. A text as long as
// the member's is written over it; one of another length takes a spare text of that
// length kept from earlier rounds (the time's text takes only a few lengths in an hour),
// and the member's old text becomes a spare.
//   Only for a member whose texts this device made and nobody else sees: the snapshot
// before 803 has handed out its address.
#include <json/value.h>

#include <array>
#include <cstddef>

namespace qm412c {

class UpdateTimeTexts {
 public:
  void set(Json::Value& member, const char* text, std::size_t length);

 private:
  static constexpr std::size_t kSpares = 4;
  std::array<Json::Value, kSpares> spares_;  // null, or texts of this device's making
  std::size_t next_ = 0;                     // the spare a new text's old one replaces
};

}  // namespace qm412c
