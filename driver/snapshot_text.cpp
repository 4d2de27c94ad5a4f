/*
 * Keeps the text of the last snapshot and returns it while the next one equals its record. A
 * changed snapshot goes to own_ first; if own_ declines its shape, the JSON library writes the
 * text and remember() stores the members for matches(). At most one record is live: a declined
 * write empties own_'s, and recorded_ is cleared before each write.
 */
#include "snapshot_text.h"

#include <cstring>

// The command's text is the compact writer's, whose output the host relies on.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/writer.h>

namespace qm412c {
namespace {

// The value of a plain member as bits: numbers exactly (0.0 and -0.0 differ), booleans.
std::uint64_t bits_of(const Json::Value& v) {
  switch (v.type()) {
    case Json::intValue:
      return static_cast<std::uint64_t>(v.asLargestInt());
    case Json::uintValue:
      return v.asLargestUInt();
    case Json::realValue: {
      const double d = v.asDouble();
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return bits;
    }
    case Json::booleanValue:
      return v.asBool() ? 1 : 0;
    default:
      // Null and strings give 0; strings are compared by same_text instead.
      return 0;
  }
}

bool same_text(const Json::Value& v, const std::string& text) {
  const char* begin = nullptr;
  const char* end = nullptr;
  // getString fails on a string value without a buffer, which remember() records as empty text.
  if (!v.getString(&begin, &end)) return text.empty();
  const std::size_t n = static_cast<std::size_t>(end - begin);
  return n == text.size() && (n == 0 || std::memcmp(begin, text.data(), n) == 0);
}

}  // namespace

// The reference is to text_ itself, so a later call with a changed snapshot alters what the caller
// holds.
const std::string& SnapshotText::of(const Json::Value& snapshot) {
  if (valid_ && (own_.same(snapshot) || matches(snapshot))) return text_;
  // Cleared first, so that an exception while writing leaves no half-written text for the next
  // call to return.
  valid_ = false;
  recorded_ = false;
  if (!own_.write(snapshot, text_)) {
    text_ = Json::FastWriter().write(snapshot);
    remember(snapshot);
  }
  valid_ = true;
  return text_;
}

bool SnapshotText::matches(const Json::Value& snapshot) const {
  if (!recorded_ || snapshot.type() != type_) return false;
  if (type_ == Json::nullValue) return true;
  if (snapshot.size() != members_.size()) return false;
  Json::Value::const_iterator it = snapshot.begin();
  for (const Member& m : members_) {
    const char* end = nullptr;
    const char* name = it.memberName(&end);
    const std::size_t n = static_cast<std::size_t>(end - name);
    if (n != m.name.size() || (n != 0 && std::memcmp(name, m.name.data(), n) != 0)) return false;
    const Json::Value& v = *it;
    // The type is compared before the bits, since integer 1 and true both give 1 but are written
    // differently.
    if (v.type() != m.type) return false;
    if (m.type == Json::stringValue ? !same_text(v, m.text) : bits_of(v) != m.bits) return false;
    ++it;
  }
  return true;
}

void SnapshotText::remember(const Json::Value& snapshot) {
  recorded_ = false;
  type_ = snapshot.type();
  if (type_ == Json::nullValue) {
    members_.clear();
    recorded_ = true;
    return;
  }
  if (type_ != Json::objectValue) return;
  // Filled in place: from one round to the next the names stay, and so do their buffers.
  members_.resize(snapshot.size());
  std::vector<Member>::iterator m = members_.begin();
  for (Json::Value::const_iterator it = snapshot.begin(); it != snapshot.end(); ++it, ++m) {
    const Json::Value& v = *it;
    // One nested value ends the recording with recorded_ still false, so matches() refuses before
    // it reads the half-filled members_.
    if (v.type() == Json::arrayValue || v.type() == Json::objectValue) return;
    const char* end = nullptr;
    const char* name = it.memberName(&end);
    m->name.assign(name, end);
    m->type = v.type();
    m->bits = bits_of(v);
    m->text.clear();
    if (m->type == Json::stringValue) {
      const char* begin = nullptr;
      const char* text_end = nullptr;
      if (v.getString(&begin, &text_end)) m->text.assign(begin, text_end);
    }
  }
  recorded_ = true;
}

}  // namespace qm412c
