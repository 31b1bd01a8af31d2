#pragma once

#include <array>
#include <ctime>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// A round's time stamp as stored in device records: year (16 bits, low byte
// first), month, day, hour, minute, second.
using ttime_t = std::array<unsigned char, 7>;

ttime_t get_ttime(const boost::posix_time::ptime& time);

// second_clock::local_time() and its stamp, converted to local time once per
// second of the clock: the conversion takes the time zone's lock and costs a
// round more than the rest of its bookkeeping.
class LocalSecondClock {
 public:
  // Reads the clock; time() and stamp() then hold its second.
  void tick();
  const boost::posix_time::ptime& time() const { return time_; }
  const ttime_t& stamp() const { return stamp_; }

 private:
  std::time_t second_ = -1;
  boost::posix_time::ptime time_;
  ttime_t stamp_{};
};
