#pragma once
#include <array>
#include <boost/date_time/posix_time/ptime.hpp>

#include "smd_api.h"

// 7-byte time stamp: year (16-bit, little-endian), month, day, hour, minute, second.
// An unset time gives seven zero bytes.
SMD_API std::array<unsigned char, 7> get_ttime(const boost::posix_time::ptime& t);
