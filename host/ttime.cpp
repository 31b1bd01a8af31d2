#include "host/ttime.h"

#include <boost/date_time/c_time.hpp>
#include <boost/date_time/posix_time/conversion.hpp>

ttime_t get_ttime(const boost::posix_time::ptime& time) {
  ttime_t stamp{};
  if (time.is_special()) return stamp;
  const auto date = time.date();
  const auto clock = time.time_of_day();
  const unsigned year = date.year();
  stamp[0] = static_cast<unsigned char>(year & 0xFF);
  stamp[1] = static_cast<unsigned char>(year >> 8);
  stamp[2] = static_cast<unsigned char>(date.month().as_number());
  stamp[3] = static_cast<unsigned char>(date.day().as_number());
  stamp[4] = static_cast<unsigned char>(clock.hours());
  stamp[5] = static_cast<unsigned char>(clock.minutes());
  stamp[6] = static_cast<unsigned char>(clock.seconds());
  return stamp;
}

void LocalSecondClock::tick() {
  const std::time_t now = std::time(nullptr);
  if (now == second_) return;
  std::tm local{};
  time_ = boost::posix_time::ptime_from_tm(*boost::date_time::c_time::localtime(&now, &local));
  stamp_ = get_ttime(time_);
  second_ = now;
}
