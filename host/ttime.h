#pragma once

#include <array>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// A round's time stamp as stored in device records: year (16 bits, low byte
// first), month, day, hour, minute, second.
using ttime_t = std::array<unsigned char, 7>;

ttime_t get_ttime(const boost::posix_time::ptime& time);
