// Back-off of a meter that stops answering: when it starts, how the period grows, when
// the meter counts as offline, and its return.
#include <gtest/gtest.h>

#include "meter_health.h"

namespace {

TEST(MeterHealth, FailedRoundsBackOffDoublingToTheCapThenOffline) {
  MeterHealth h(BackoffPolicy{3, 1000, 4000});
  const struct {
    bool answered;
    bool changed;
    MeterState state;
    long delay_ms;  // with a 500 ms interval
  } kSteps[] = {
      {false, false, MeterState::online, 500},   {false, false, MeterState::online, 500},
      {false, true, MeterState::backoff, 1000},  {false, false, MeterState::backoff, 2000},
      {false, false, MeterState::backoff, 4000}, {false, true, MeterState::offline, 4000},
      {false, false, MeterState::offline, 4000}, {true, true, MeterState::online, 500},
      {false, false, MeterState::online, 500},
  };
  int step = 0;
  for (const auto& s : kSteps) {
    SCOPED_TRACE(++step);
    EXPECT_EQ(s.answered ? h.round_done() : h.round_failed(), s.changed);
    EXPECT_EQ(h.state(), s.state);
    EXPECT_EQ(h.next_delay_ms(500), s.delay_ms);
  }
  EXPECT_EQ(h.failures(), 1);
}

TEST(MeterHealth, NoBackOffWhenTurnedOff) {
  MeterHealth h(BackoffPolicy{0, 1000, 4000});
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(h.round_failed());
  EXPECT_EQ(h.state(), MeterState::online);
  EXPECT_EQ(h.next_delay_ms(700), 700);
  EXPECT_EQ(h.failures(), 50);
}

}  // namespace
