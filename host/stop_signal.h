#pragma once
// A stop request that waits can watch: raised once (from any thread, or from a signal
// handler: raise() is async-signal-safe), it wakes every poll on its descriptor and stays
// raised for good.
#include <atomic>

#include "smd_api.h"

class SMD_API StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise() noexcept;
  bool raised() const noexcept { return raised_.load(); }
  // Becomes readable once raised; never read from, so it stays readable.
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};
