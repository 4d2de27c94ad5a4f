// The ordered walk that finds snapshot members: keys asked for in ascending order are
// found; absent ones, and any asked for out of order, are reported missing.
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "member_cursor.h"

TEST(MemberCursor, FindsMembersAskedForInKeyOrder) {
  Json::Value object;
  for (const char* key : {"a", "ab", "b", "第1回路A相电流", "第1回路号", "第2回路号"}) {
    object[key] = key;
  }
  object[std::string("b\0c", 3)] = "embedded";
  MemberCursor cursor(object);
  const struct {
    std::string key;
    bool present;
  } asks[] = {
      {"", false},         {"a", true},
      {"aa", false},       {"ab", true},
      {"b", true},         {std::string("b\0c", 3), true},
      {"c", false},        {"第1回路A相电流", true},
      {"第1回路号", true}, {"第1回路号2", false},
      {"第2回路号", true}, {"第3回路号", false},
  };
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.key);
    const Json::Value* found = cursor.find(ask.key);
    if (ask.present) {
      EXPECT_EQ(found, object.find(ask.key.data(), ask.key.data() + ask.key.size()));
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
}

TEST(MemberCursor, OutOfOrderKeysAreReportedMissingAndInsertsKeepTheWalk) {
  Json::Value object;
  object["b"] = 1;
  object["d"] = 2;
  object["f"] = 3;
  MemberCursor cursor(object);
  EXPECT_EQ(cursor.find("d"), &object["d"]);
  EXPECT_EQ(cursor.find("b"), nullptr) << "passed already: the caller looks it up";
  object["e"] = 4;  // before the walk's position
  object["g"] = 5;  // after it
  EXPECT_EQ(cursor.find("f"), &object["f"]);
  EXPECT_EQ(cursor.find("g"), &object["g"]);
  EXPECT_EQ(cursor.find("h"), nullptr);

  const Json::Value empty(Json::objectValue);
  ConstMemberCursor none(empty);
  EXPECT_EQ(none.find("a"), nullptr);
}
