/*
 * The real clocks, read from the system on each call; system() shares one instance, built on first
 * use, that callers may point to.
 */
#include "device_clock.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

DeviceClock::~DeviceClock() = default;

boost::posix_time::ptime DeviceClock::local_now() const {
  return boost::posix_time::second_clock::local_time();
}

std::time_t DeviceClock::epoch_now() const {
  return std::time(nullptr);
}

const DeviceClock& DeviceClock::system() {
  static const DeviceClock clock;
  return clock;
}
