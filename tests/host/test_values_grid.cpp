// The values grid of --show: every quantity a row, every circuit a column, aligned by
// display width, and every value shown whatever it is.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "round_values.h"
#include "values_grid.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ValuesGrid, OneRowPerQuantityOneColumnPerCircuitWhateverTheValue) {
  std::vector<unsigned char> record(373, 0);
  const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), 220.1f, -0.5f};
  // Current of phase A (quantity 1) in each circuit.
  for (int k = 0; k < 4; ++k) std::memcpy(&record[4 + 80 * k + 4], &values[k], 4);
  const float ua = 230.25f;
  std::memcpy(&record[324], &ua, 4);
  record[342] = 5;  // CT of circuit 1
  const auto v = record_values(record.data(), record.size(), {});
  ASSERT_NE(v, nullptr);
  const std::vector<std::string> rows = lines_of(format_values_grid(*v));
  // A header, twenty quantities, three voltages and the frequency, PT, three rows of four
  // CT ratings, the update time.
  ASSERT_EQ(rows.size(), 1u + 20 + 4 + 1 + 3 + 1) << format_values_grid(*v);
  EXPECT_NE(rows[2].rfind("A相电流", 0), std::string::npos);
  for (const char* text : {"nan", "inf", "220.1", "-0.5"}) {
    EXPECT_NE(rows[2].find(text), std::string::npos) << rows[2];
  }
  EXPECT_EQ(rows[21].rfind("A相电压", 0), 0u);
  EXPECT_NE(rows[21].find("230.25"), std::string::npos);
  EXPECT_EQ(rows[25].rfind("PT", 0), 0u);
  EXPECT_EQ(rows[26].rfind("CT额定电流 1-4", 0), 0u);
  EXPECT_NE(rows[26].find("5  "), std::string::npos);
  // Columns line up on screen: each circuit's column starts at the same display column.
  const auto column_of = [](const std::string& row, std::size_t byte) {
    return display_width(row.substr(0, byte));
  };
  EXPECT_EQ(column_of(rows[0], rows[0].find("回路1")), column_of(rows[2], rows[2].find("nan")));
  EXPECT_EQ(column_of(rows[0], rows[0].find("回路2")), column_of(rows[2], rows[2].find("inf")));
  EXPECT_EQ(column_of(rows[0], rows[0].find("回路3")), column_of(rows[2], rows[2].find("220.1")));
  EXPECT_EQ(column_of(rows[1], rows[1].find("0")), column_of(rows[2], rows[2].find("nan")));
}

}  // namespace
