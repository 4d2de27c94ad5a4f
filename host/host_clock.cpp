/*
 * Reads the machine's clock, local time in whole seconds, and shares one instance that is built on
 * first use.
 */
#include "host_clock.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

HostClock::~HostClock() = default;

boost::posix_time::ptime HostClock::local_now() const {
  return boost::posix_time::second_clock::local_time();
}

std::time_t HostClock::epoch_now() const {
  return std::time(nullptr);
}

const HostClock& HostClock::system() {
  static const HostClock clock;
  return clock;
}
