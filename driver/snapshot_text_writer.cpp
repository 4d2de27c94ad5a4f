#include "snapshot_text_writer.h"

#include <cstring>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/writer.h>

#include "snapshot_signals.h"
#include "snapshot_text_number.h"

namespace qm412c {
namespace {

// What comes before each member's value: "{" or ",", the quoted name and ":", with names
// quoted by the JSON library itself (it escapes every non-ASCII character); formed once.
struct Pieces {
  std::vector<std::string> before;
  std::size_t length = 0;  // of all pieces and the closing "}\n"
};

const Pieces& pieces() {
  static const Pieces p = [] {
    Pieces s;
    for (const SnapshotSignal& signal : snapshot_signals()) {
      s.before.push_back((s.before.empty() ? "{" : ",") +
                         Json::valueToQuotedString(signal.key.c_str()) + ":");
      s.length += s.before.back().size();
    }
    s.length += 2;
    return s;
  }();
  return p;
}

bool same_name(Json::Value::const_iterator it, const std::string& key) {
  const char* end = nullptr;
  const char* name = it.memberName(&end);
  const std::size_t n = static_cast<std::size_t>(end - name);
  return n == key.size() && std::memcmp(name, key.data(), n) == 0;
}

// A text the writer puts out between quotes as it is: printable ASCII but quote and
// backslash.
bool plain_text(const char* begin, const char* end) {
  for (const char* c = begin; c != end; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (u < 0x20 || u > 0x7E || u == '"' || u == '\\') return false;
  }
  return true;
}

std::uint64_t bits_of(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// Walks a snapshot of the device's own shape member by member: `number(i, value)` for
// each measured signal, `text(i, begin, end)` for the update time; each returns false to
// stop. False when the shape is another, or a visitor stopped.
template <typename Number, typename Text>
bool walk(const Json::Value& snapshot, Number number, Text text) {
  const auto& signals = snapshot_signals();
  if (!snapshot.isObject() || snapshot.size() != signals.size()) return false;
  Json::Value::const_iterator it = snapshot.begin();
  for (std::size_t i = 0; i < signals.size(); ++i, ++it) {
    if (!same_name(it, signals[i].key)) return false;
    const Json::Value& v = *it;
    if (signals[i].source == SignalSource::time) {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (v.type() != Json::stringValue || !v.getString(&begin, &end) || !plain_text(begin, end))
        return false;
      if (!text(i, begin, end)) return false;
    } else {
      if (v.type() != Json::realValue || !number(i, v.asDouble())) return false;
    }
  }
  return true;
}

}  // namespace

bool OwnShapeText::same(const Json::Value& snapshot) const {
  if (bits_.empty()) return false;
  return walk(
      snapshot, [this](std::size_t i, double d) { return bits_of(d) == bits_[i]; },
      [this](std::size_t, const char* begin, const char* end) {
        const std::size_t n = static_cast<std::size_t>(end - begin);
        return n == update_time_.size() && std::memcmp(begin, update_time_.data(), n) == 0;
      });
}

bool OwnShapeText::write(const Json::Value& snapshot, std::string& text) {
  const Pieces& p = pieces();
  // Room for every number at its longest and an update time of usual length; a longer
  // text makes room for itself.
  constexpr std::size_t kTimeRoom = 64;
  text.resize(p.length + p.before.size() * snapshot_text_number::kMaxLength + kTimeRoom);
  bits_.resize(p.before.size());
  std::size_t at = 0;
  const auto put = [&text, &at](const char* bytes, std::size_t n) {
    std::memcpy(&text[at], bytes, n);
    at += n;
  };
  const bool own = walk(
      snapshot,
      [&](std::size_t i, double d) {
        put(p.before[i].data(), p.before[i].size());
        at += snapshot_text_number::format(d, &text[at]);
        bits_[i] = bits_of(d);
        return true;
      },
      [&](std::size_t i, const char* begin, const char* end) {
        const std::size_t n = static_cast<std::size_t>(end - begin);
        if (n > kTimeRoom - 2) text.resize(text.size() + n);
        put(p.before[i].data(), p.before[i].size());
        put("\"", 1);
        put(begin, n);
        put("\"", 1);
        update_time_.assign(begin, end);
        return true;
      });
  if (!own) {
    forget();
    return false;
  }
  put("}\n", 2);
  text.resize(at);
  return true;
}

}  // namespace qm412c
