#include "update_time_texts.h"

#include <cstring>

namespace qm412c {
namespace {

// Writes `text` over the text `v` holds when it has that length.
bool overwrite(Json::Value& v, const char* text, std::size_t length) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (v.type() != Json::stringValue || !v.getString(&begin, &end)) return false;
  if (static_cast<std::size_t>(end - begin) != length) return false;
  // The library's own copy of a text it allocated: no other value shares it.
  std::memcpy(const_cast<char*>(begin), text, length);
  return true;
}

}  // namespace

void UpdateTimeTexts::set(Json::Value& member, const char* text, std::size_t length) {
  if (overwrite(member, text, length)) return;
  for (Json::Value& spare : spares_) {
    if (overwrite(spare, text, length)) {
      member.swapPayload(spare);
      return;
    }
  }
  Json::Value fresh(text, text + length);
  member.swapPayload(fresh);
  if (fresh.type() == Json::stringValue) {
    spares_[next_].swapPayload(fresh);
    next_ = (next_ + 1) % kSpares;
  }
}

}  // namespace qm412c
