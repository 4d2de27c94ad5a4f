// The texts of floats in the alarm texts, and the caches that form them once: every text
// must be the one boost::lexical_cast gives, whatever a cache held before.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "float_text.h"
#include "threshold_texts.h"

namespace {

float from_bits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::string lexical(float v) {
  return boost::lexical_cast<std::string>(v);
}

const float kEdges[] = {
    0.0f,
    -0.0f,
    0.1f,
    231.5f,
    230.0f,
    1e10f,
    -1e10f,
    1e-4f,
    1e-5f,
    0.000123456789f,
    -0.000123456789f,
    123456789.0f,
    999999999.0f,
    -1.23456789e-38f,
    std::numeric_limits<float>::min(),
    std::numeric_limits<float>::max(),
    std::numeric_limits<float>::lowest(),
    std::numeric_limits<float>::denorm_min(),
    -std::numeric_limits<float>::denorm_min(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    from_bits(0x7F800001u),  // a signalling NaN
};

}  // namespace

TEST(FloatText, IsTheTextLexicalCastGives) {
  for (float v : kEdges) {
    EXPECT_EQ(float_text::text(v), lexical(v)) << lexical(v);
  }
  // Bit patterns spread over every exponent and sign, NaNs included.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 65537u) {
    const float v = from_bits(static_cast<std::uint32_t>(bits));
    const std::string text = float_text::text(v);
    ASSERT_EQ(text, lexical(v)) << std::hex << bits;
    ASSERT_LE(text.size(), float_text::kMaxLength);
  }
}

TEST(FloatText, ValueTextsGiveEachValueItsOwnText) {
  threshold_texts::ValueTexts texts;
  // More distinct values in a round than the cache has room for, values again in a later
  // round, and the two zeros, whose bits differ.
  std::vector<float> values;
  for (int i = 0; i < 700; ++i) values.push_back(100.25f + 0.5f * static_cast<float>(i));
  values.insert(values.end(), std::begin(kEdges), std::end(kEdges));
  for (int round = 0; round < 3; ++round) {
    texts.new_round();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const float v = values[(i * 7 + static_cast<std::size_t>(round)) % values.size()];
      ASSERT_EQ(texts.text(v), lexical(v)) << round << " " << i;
      ASSERT_EQ(texts.text(v), lexical(v)) << "again, " << round << " " << i;
    }
  }
  // Without a new round the cache still answers right once it is full of older values.
  for (float v : values) ASSERT_EQ(texts.text(v), lexical(v));
}

TEST(FloatText, LimitTextsFollowTheirTable) {
  std::map<std::string, SignalThreshold> table{
      {"a", SignalThreshold("id1", 230.0f, 225.0f, false, 1)},
      {"b", SignalThreshold("id2", 0.1f, 0.0f, false, 1)},
  };
  threshold_texts::LimitTexts texts;
  texts.form(table);
  EXPECT_EQ(texts.text(0, 230.0f), "230");
  EXPECT_EQ(texts.text(1, 0.1f), "0.100000001");
  // A threshold that is not the one formed for its position, and positions past the end.
  EXPECT_EQ(texts.text(0, -0.0f), "-0");
  EXPECT_EQ(texts.text(0, 230.0f), "230");
  EXPECT_EQ(texts.text(2, 1e10f), "1e+10");
  texts.form({});
  EXPECT_EQ(texts.text(0, 231.5f), "231.5");
}
