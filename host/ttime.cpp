/*
 * Packs a time into seven bytes: the year low byte first, then month, day, hour, minute and
 * second, so 2024 starts with 0xE8 0x07.
 */
#include "ttime.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

std::array<unsigned char, 7> get_ttime(const boost::posix_time::ptime& t) {
  std::array<unsigned char, 7> out{};
  // An unset or infinite time has no calendar fields, so it yields seven zeros.
  if (t.is_special()) return out;
  const boost::gregorian::date d = t.date();
  const boost::posix_time::time_duration tod = t.time_of_day();
  const unsigned year = d.year();
  out[0] = static_cast<unsigned char>(year & 0xFFu);
  out[1] = static_cast<unsigned char>(year >> 8);
  out[2] = static_cast<unsigned char>(d.month().as_number());
  out[3] = static_cast<unsigned char>(d.day().as_number());
  out[4] = static_cast<unsigned char>(tod.hours());
  out[5] = static_cast<unsigned char>(tod.minutes());
  out[6] = static_cast<unsigned char>(tod.seconds());
  return out;
}
