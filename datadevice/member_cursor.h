#pragma once
// Finds members of a JSON object by walking the object's members, which it keeps in key
// order, alongside keys asked for in ascending order: a step or two per key instead of a
// search from the root for each. A key asked for out of order is reported missing, so a
// caller confirms a miss with an ordinary lookup.
#include <json/value.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

template <typename ValueT, typename Iterator>
class BasicMemberCursor {
 public:
  // Anything but an object is walked as an empty one. Inserting members into the object
  // keeps the cursor valid.
  explicit BasicMemberCursor(ValueT& object) {
    if (object.isObject()) {
      it_ = object.begin();
      end_ = object.end();
    }
  }

  ValueT* find(const std::string& key) {
    while (it_ != end_) {
      const char* end = nullptr;
      const char* name = it_.memberName(&end);
      const int order = compare(name, static_cast<std::size_t>(end - name), key);
      if (order > 0) return nullptr;
      ValueT* member = &*it_;
      ++it_;
      if (order == 0) return member;
    }
    return nullptr;
  }

 private:
  // The object's own key order: the bytes, then the length.
  static int compare(const char* name, std::size_t length, const std::string& key) {
    const int bytes = std::memcmp(name, key.data(), std::min(length, key.size()));
    if (bytes != 0) return bytes;
    if (length == key.size()) return 0;
    return length < key.size() ? -1 : 1;
  }

  Iterator it_;
  Iterator end_;
};

using MemberCursor = BasicMemberCursor<Json::Value, Json::Value::iterator>;
using ConstMemberCursor = BasicMemberCursor<const Json::Value, Json::Value::const_iterator>;
