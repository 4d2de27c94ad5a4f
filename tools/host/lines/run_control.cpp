/*
 * Keeps the stop and give-up flags under one mutex; both the goal and giving up end in
 * request_stop.
 */
#include "run_control.h"

void RunControl::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  signal_.raise();
  cv_.notify_all();
}

bool RunControl::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

bool RunControl::wait_ms(long ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A negative time counts as zero, and a stop made earlier returns true at once.
  return cv_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return stop_; });
}

void RunControl::meter_done() {
  bool all = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all = ++done_ >= meters_;
  }
  // Called after the lock is released, because request_stop takes the same mutex.
  if (all) request_stop();
}

void RunControl::give_up() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gave_up_ = true;
  }
  request_stop();
}

bool RunControl::gave_up() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gave_up_;
}
