/*
 * Counts failed rounds in a row and turns them into a state and a probing period.
 */
#include "meter_health.h"

#include <algorithm>

bool MeterHealth::round_done() {
  const bool changed = state_ != MeterState::online;
  state_ = MeterState::online;
  failures_ = 0;
  period_ms_ = 0;
  return changed;
}

bool MeterHealth::round_failed() {
  ++failures_;
  if (policy_.after <= 0 || failures_ < policy_.after) return false;
  const MeterState before = state_;
  // With the default policy, failures 3 to 8 give 2000, 4000, 8000, 16000, 32000 and 60000 ms; the
  // ninth makes it offline.
  if (state_ == MeterState::online) {
    state_ = MeterState::backoff;
    period_ms_ = policy_.initial_ms;
  } else if (period_ms_ >= policy_.max_ms) {
    state_ = MeterState::offline;
  } else {
    period_ms_ = std::min(period_ms_ * 2, policy_.max_ms);
  }
  return state_ != before;
}
