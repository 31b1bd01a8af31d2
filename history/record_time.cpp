#include "history/record_time.h"

#include <cstdio>
#include <ctime>
#include <regex>
#include <stdexcept>

namespace {

constexpr std::size_t kStampSize = 7;

// Seconds since the epoch of a local time; mktime settles summer time itself.
std::optional<std::int64_t> local_seconds(std::tm fields) {
  const int year = fields.tm_year, month = fields.tm_mon, day = fields.tm_mday;
  fields.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&fields);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime carries a 31st of February into March: no such day.
  if (fields.tm_year != year || fields.tm_mon != month || fields.tm_mday != day)
    return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

std::optional<RoundTime> record_time(const unsigned char* record, std::size_t length) {
  if (length < kStampSize) return std::nullopt;
  const unsigned char* stamp = record + length - kStampSize;
  const unsigned year = stamp[0] | static_cast<unsigned>(stamp[1]) << 8;
  const unsigned month = stamp[2], day = stamp[3], hour = stamp[4], minute = stamp[5],
                 second = stamp[6];
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = static_cast<int>(year) - 1900;
  fields.tm_mon = static_cast<int>(month) - 1;
  fields.tm_mday = static_cast<int>(day);
  fields.tm_hour = static_cast<int>(hour);
  fields.tm_min = static_cast<int>(minute);
  fields.tm_sec = static_cast<int>(second);
  const auto seconds = local_seconds(fields);
  if (!seconds) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute,
                second);
  return RoundTime{static_cast<std::time_t>(*seconds), text};
}

std::int64_t parse_local_time(const std::string& text, bool end) {
  static const std::regex form(R"(^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?$)");
  std::smatch match;
  const auto refuse = [&](const std::string& why) {
    return std::invalid_argument("\"" + text + "\" " + why);
  };
  if (!std::regex_match(text, match, form)) {
    throw refuse("is not a local time: YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS");
  }
  const auto field = [&](int i) { return match[i].matched ? std::stoi(match[i].str()) : 0; };
  std::tm fields{};
  fields.tm_year = field(1) - 1900;
  fields.tm_mon = field(2) - 1;
  fields.tm_mday = field(3);
  fields.tm_hour = field(4);
  fields.tm_min = field(5);
  fields.tm_sec = field(6);
  if (field(2) < 1 || field(2) > 12 || field(3) < 1 || field(3) > 31 || field(4) > 23 ||
      field(5) > 59 || field(6) > 59) {
    throw refuse("is no time of day");
  }
  const auto start = local_seconds(fields);
  if (!start) throw refuse("is no date");
  if (!end || match[6].matched) return *start;
  // The last second of the day or the minute given: the start of the next one, less one.
  if (match[5].matched) return *start + 59;
  std::tm next = fields;
  next.tm_mday += 1;
  next.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&next)) - 1;
}

std::string local_time_text(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm fields{};
  localtime_r(&time, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  return text;
}
