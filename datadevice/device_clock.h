#pragma once
#include <boost/date_time/posix_time/ptime.hpp>
#include <ctime>

// The clocks a device reads: the local wall clock to whole seconds (round time stamps,
// data age) and the epoch seconds of report times. Tests put a clock of their own in.
class DeviceClock {
 public:
  virtual ~DeviceClock();
  virtual boost::posix_time::ptime local_now() const;
  virtual std::time_t epoch_now() const;

  static const DeviceClock& system();
};
