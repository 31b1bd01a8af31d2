#include "core/round_time.h"

#include <algorithm>
#include <ctime>
#include <iterator>

namespace {

// Seconds since the epoch of a local time; mktime settles summer time itself.
std::optional<std::int64_t> seconds_of(std::tm fields) {
  const int year = fields.tm_year, month = fields.tm_mon, day = fields.tm_mday;
  fields.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&fields);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime carries a 31st of February into March: no such day.
  if (fields.tm_year != year || fields.tm_mon != month || fields.tm_mday != day)
    return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// Writes `value` in at least `width` digits; returns the end.
char* put_digits(char* at, unsigned value, int width) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *at++ = digits[--n];
  return at;
}

}  // namespace

std::optional<RoundTime> record_time(const unsigned char* record, std::size_t length) {
  return RecordClock().time_of(record, length);
}

std::optional<RoundTime> RecordClock::time_of(const unsigned char* record, std::size_t length) {
  if (record == nullptr || length < kRoundTimeAt + kRoundTimeSize) return std::nullopt;
  const unsigned char* stamp = record + kRoundTimeAt;
  const unsigned year = stamp[0] | static_cast<unsigned>(stamp[1]) << 8;
  const unsigned month = stamp[2], day = stamp[3], hour = stamp[4], minute = stamp[5],
                 second = stamp[6];
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  // The same record is read more than once (published, then stored).
  if (last_ && std::equal(stamp, stamp + kRoundTimeSize, last_stamp_)) return last_;
  // Summer time begins and ends on a whole minute: a minute's start is all
  // the time zone needs to settle.
  if (!known_ || !std::equal(minute_, minute_ + sizeof minute_, stamp)) {
    std::tm fields{};
    fields.tm_year = static_cast<int>(year) - 1900;
    fields.tm_mon = static_cast<int>(month) - 1;
    fields.tm_mday = static_cast<int>(day);
    fields.tm_hour = static_cast<int>(hour);
    fields.tm_min = static_cast<int>(minute);
    const auto start = seconds_of(fields);
    if (!start) return std::nullopt;
    std::copy(stamp, stamp + sizeof minute_, minute_);
    minute_start_ = *start;
    known_ = true;
  }
  // "YYYY-MM-DD HH:MM:SS"
  char text[24];
  char* end = text;
  const unsigned fields[] = {year, month, day, hour, minute, second};
  constexpr char kAfter[] = "-- ::";
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    end = put_digits(end, fields[i], i == 0 ? 4 : 2);
    if (i < std::size(kAfter) - 1) *end++ = kAfter[i];
  }
  std::copy(stamp, stamp + kRoundTimeSize, last_stamp_);
  last_ = RoundTime{static_cast<std::time_t>(minute_start_ + second), std::string(text, end)};
  return last_;
}

std::string local_time_text(std::int64_t seconds, const char* format) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm fields{};
  localtime_r(&time, &fields);
  char text[32];
  std::strftime(text, sizeof text, format, &fields);
  return text;
}

RoundTime host_time_now() {
  const std::time_t now = std::time(nullptr);
  return RoundTime{now, local_time_text(now)};
}
