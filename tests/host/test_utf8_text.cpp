// Texts that reach the JSON lines are valid UTF-8: what is not is replaced, byte by byte.
#include <gtest/gtest.h>

#include "utf8_text.h"

namespace {

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Text, WhatIsNoUtf8BecomesTheReplacementCharacter) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"plain", "plain"},
      {"A相电压", "A相电压"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four bytes, U+1F600
      {"a\xFF"
       "b",
       "a" + kBad + "b"},         // never a lead byte
      {"\x80", kBad},             // a lone continuation
      {"\xE7\x9B", kBad + kBad},  // cut short at the end
      {"\xE7\x9B"
       "x",
       kBad + kBad + "x"},                               // cut short inside
      {"\xC0\xAF", kBad + kBad},                         // overlong '/'
      {"\xE0\x80\xAF", kBad + kBad + kBad},              // overlong, three bytes
      {"\xED\xA0\x80", kBad + kBad + kBad},              // a surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},   // past U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // a zero byte is UTF-8
  };
  for (const auto& c : kCases) EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
}

TEST(Utf8Text, EveryTextAndMemberNameOfAValue) {
  Json::Value v;
  v["ok"] = "频率";
  v["bad\xFF"] = "x\xC3";
  v["list"].append("\xFE");
  v["list"].append(5);
  const Json::Value w = valid_utf8(v);
  EXPECT_EQ(w["ok"].asString(), "频率");
  EXPECT_EQ(w["bad" + kBad].asString(), "x" + kBad);
  EXPECT_FALSE(w.isMember("bad\xFF"));
  EXPECT_EQ(w["list"][0].asString(), kBad);
  EXPECT_EQ(w["list"][1].asInt(), 5);
}

}  // namespace
