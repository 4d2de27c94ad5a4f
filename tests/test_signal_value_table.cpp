// The host's value table remembers where each place of a round found its entry: whatever
// the order and the names of the next round, it must hold what a plain map would.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "signal_value_table.h"

namespace {

std::map<std::string, float> contents(const SignalValueTable& table) {
  return std::map<std::string, float>(table.begin(), table.end());
}

TEST(SignalValueTable, HoldsWhatAPlainMapHoldsWhateverTheRoundsSet) {
  const std::vector<std::vector<std::string>> rounds = {
      {"Ua", "Ub", "Uc"},
      {"Ua", "Ub", "Uc"},        // the same order: every place finds its entry
      {"Uc", "Ua", "Ub"},        // another order
      {"Ua", "Ub"},              // fewer
      {"Ua", "Ub", "Uc", "Ud"},  // more, a new name at a new place
      {"Ux", "Ub", "Uc", "Ud"},  // a new name at an old place
      {"Ua", "Ua", "Ua", "Ua"},  // one name at every place
      {"Ub", "Uc", "Ud", "Ua"},
  };
  SignalValueTable table;
  std::map<std::string, float> expected;
  float value = 1.0f;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE(r);
    for (std::size_t place = 0; place < rounds[r].size(); ++place) {
      table.set(place, rounds[r][place], value);
      expected[rounds[r][place]] = value;
      value += 1.0f;
    }
    EXPECT_EQ(contents(table), expected);
  }
}

TEST(SignalValueTable, SubscriptAddsAnAbsentNameWithZero) {
  SignalValueTable table;
  table.set(0, "Ua", 2.5f);
  EXPECT_EQ(table["Ub"], 0.0f);
  table["Uc"] = 1.5f;
  table.set(0, "Ua", 3.5f);
  EXPECT_EQ(contents(table),
            (std::map<std::string, float>{{"Ua", 3.5f}, {"Ub", 0.0f}, {"Uc", 1.5f}}));
  EXPECT_EQ(table.find("Ud"), table.end());
}

}  // namespace
