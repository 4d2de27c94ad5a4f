#pragma once
// What ends a run, shared by the line threads and the main thread: a stop request (a
// signal, or the run's goal reached) that wakes every wait at once, the goal of --rounds
// (every meter has completed that many rounds and has no write left), and --max-failures
// (a meter failed that many rounds in a row: the run gives up).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "stop_signal.h"

class RunControl {
 public:
  // `signal` is raised with the stop (a signal handler may raise it first).
  RunControl(long rounds, long max_failures, std::size_t meters, StopSignal& signal)
      : rounds_(rounds), max_failures_(max_failures), meters_(meters), signal_(signal) {}

  void request_stop();
  bool stopped() const;
  // Waits up to `ms` or until a stop; true when stopped.
  bool wait_ms(long ms);
  template <class Clock, class Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> t) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_until(lock, t, [this] { return stop_; });
  }

  // A meter's round count reached the goal with nothing left to write (once per meter).
  void meter_done();
  // True when the run gives up after `failures` failed rounds in a row.
  bool gives_up(long failures) const { return max_failures_ > 0 && failures >= max_failures_; }
  void give_up();
  bool gave_up() const;
  long rounds() const { return rounds_; }
  // Raised with the stop: the links watch it, so a stop ends their waits at once.
  const StopSignal& signal() const { return signal_; }

 private:
  const long rounds_;
  const long max_failures_;
  const std::size_t meters_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool gave_up_ = false;
  std::size_t done_ = 0;
  StopSignal& signal_;
};
