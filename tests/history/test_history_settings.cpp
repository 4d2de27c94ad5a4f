// The "history" settings section: defaults, and every refusal naming its member.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "history_settings.h"

namespace {

// Text that does not parse fails the test through EXPECT_TRUE but does not stop it; the caller
// then goes on with whatever v holds. The reader's own message is ignored because the text itself
// is shown.
Json::Value json(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::istringstream in(text);
  std::string ignored;
  EXPECT_TRUE(Json::parseFromStream(b, in, &v, &ignored)) << text;
  return v;
}

TEST(HistorySettings, MembersAreReadAndTheRestKeepTheirDefaults) {
  HistorySettings s;
  std::string error;
  ASSERT_TRUE(parse_history_settings(
      json(R"({"batch_interval_ms": 250, "max_bytes": 1048576, "max_age_days": 0})"), &s, &error))
      << error;
  EXPECT_EQ(s.batch_interval_ms, 250);
  EXPECT_EQ(s.max_bytes, 1048576);
  EXPECT_EQ(s.max_age_days, 0);
  EXPECT_EQ(s.batch_records, HistorySettings().batch_records);
  // A null value is accepted as a section with nothing set. s still holds max_bytes 1048576 from
  // the call before, so the parser has to put the default back, not just leave members alone.
  ASSERT_TRUE(parse_history_settings(Json::Value(), &s, &error));
  EXPECT_EQ(s.max_bytes, HistorySettings().max_bytes);
}

TEST(HistorySettings, ABadMemberIsNamed) {
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, and must be refused,
  // not wrapped.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"batch_size": 5})", "history.batch_size: unknown member"},
      {R"({"batch_records": 0})", "history.batch_records: expected a whole number from 1"},
      {R"({"batch_records": "5"})", "history.batch_records: expected a whole number"},
      {R"({"queue_records": 1.5})", "history.queue_records: expected a whole number"},
      {R"({"max_bytes": 18446744073709551615})", "history.max_bytes: expected a whole number"},
      {R"({"max_bytes": 4096})", "history.max_bytes: expected 0 (no limit) or at least 262144"},
      {R"([1])", "history: expected an object"},
  };
  for (const auto& c : cases) {
    HistorySettings s;
    std::string error;
    EXPECT_FALSE(parse_history_settings(json(c.first), &s, &error)) << c.first;
    // rfind with position 0 can match only at the start, so each expected text is a prefix and the
    // message may go on after it.
    EXPECT_EQ(error.rfind(c.second, 0), 0u) << c.first << " gave " << error;
  }
}

}  // namespace
