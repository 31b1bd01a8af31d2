#include "history/record_time.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

std::int64_t local_seconds(const RecordTime& time) {
  std::tm fields{};
  fields.tm_year = static_cast<int>(time.year) - 1900;
  fields.tm_mon = static_cast<int>(time.month) - 1;
  fields.tm_mday = static_cast<int>(time.day);
  fields.tm_hour = static_cast<int>(time.hour);
  fields.tm_min = static_cast<int>(time.minute);
  fields.tm_sec = static_cast<int>(time.second);
  fields.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&fields));
}

std::pair<std::int64_t, std::int64_t> range_seconds(const TimeRange& range) {
  return {range.from ? local_seconds(*range.from) : std::numeric_limits<std::int64_t>::min(),
          range.to ? local_seconds(*range.to) : std::numeric_limits<std::int64_t>::max()};
}
