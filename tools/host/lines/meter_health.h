#pragma once
// Whether a meter answers, and so when it is polled next. A meter that fails `after`
// rounds in a row is backed off: probed once per period, the period starting at
// `initial_ms` and doubling with each failed probe up to `max_ms`; a probe that fails at
// the cap makes it offline (still probed at the cap). Its first answered round brings it
// back online at its own interval.
#include "event.h"

struct BackoffPolicy {
  int after = 3;  // 0: never backed off
  long initial_ms = 2000;
  long max_ms = 60000;
};

class MeterHealth {
 public:
  explicit MeterHealth(BackoffPolicy policy) : policy_(policy) {}

  // Both return true when the state changed.
  bool round_done();
  bool round_failed();

  MeterState state() const { return state_; }
  long failures() const { return failures_; }    // failed rounds in a row
  long period_ms() const { return period_ms_; }  // 0 while online
  // From the start of this round to the start of the next.
  long next_delay_ms(long interval_ms) const {
    return state_ == MeterState::online ? interval_ms : period_ms_;
  }

 private:
  const BackoffPolicy policy_;
  MeterState state_ = MeterState::online;
  long failures_ = 0;
  long period_ms_ = 0;
};
