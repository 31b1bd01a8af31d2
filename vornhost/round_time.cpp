#include "vornhost/round_time.h"

#include <cstdio>

RoundTime round_time(const unsigned char* record, std::size_t length) {
  RoundTime time;
  if (record == nullptr || length < kRoundTimeAt + kRoundTimeSize) return time;
  const unsigned char* stamp = record + kRoundTimeAt;
  const unsigned year = stamp[0] | static_cast<unsigned>(stamp[1]) << 8;
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", year, stamp[2], stamp[3],
                stamp[4], stamp[5], stamp[6]);
  time.text = text;
  std::tm local{};
  local.tm_year = static_cast<int>(year) - 1900;
  local.tm_mon = stamp[2] - 1;
  local.tm_mday = stamp[3];
  local.tm_hour = stamp[4];
  local.tm_min = stamp[5];
  local.tm_sec = stamp[6];
  local.tm_isdst = -1;  // the stamp does not say; let the time zone decide
  const std::time_t seconds = std::mktime(&local);
  time.seconds = seconds == static_cast<std::time_t>(-1) ? 0 : seconds;
  return time;
}
