/*
 * Pairs an atomic flag with an eventfd, so a stop reaches both code that tests raised() and
 * threads blocked in poll().
 */
#include "stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

static_assert(std::atomic<bool>::is_always_lock_free, "raise() runs in signal handlers");

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::raise() noexcept {
  // The flag goes first, so a thread woken by the descriptor finds it set.
  raised_.store(true);
  if (fd_ < 0) return;
  const int saved = errno;  // a signal handler must leave errno as it found it
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  errno = saved;
}
