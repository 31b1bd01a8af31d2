#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/events.h"

// Where a device record keeps the local time of its round: year (16 bits, low
// byte first), month, day, hour, minute, second.
constexpr std::size_t kRoundTimeAt = 361;
constexpr std::size_t kRoundTimeSize = 7;

// A record's own time: its stamp at kRoundTimeAt, local time. The text is the stamp as it stands;
// the seconds are that local time on this host's clock. None for a record too short or a stamp that
// is no date (a record never stamped is all zeros there).
std::optional<RoundTime> record_time(const unsigned char* record, std::size_t length);

// record_time for a run of records: the start of the last minute seen is
// kept, so that the records of one minute cost one look at the time zone, and
// the last time read, for a record read again.
class RecordClock {
 public:
  std::optional<RoundTime> time_of(const unsigned char* record, std::size_t length);

 private:
  unsigned char minute_[6] = {};  // the stamp's bytes up to its minute
  std::int64_t minute_start_ = 0;
  bool known_ = false;
  unsigned char last_stamp_[kRoundTimeSize] = {};
  std::optional<RoundTime> last_;
};

// "YYYY-MM-DD HH:MM:SS", local time, or in the strftime `format` given.
std::string local_time_text(std::int64_t seconds, const char* format = "%Y-%m-%d %H:%M:%S");
// Now on this host's clock, as a round's time.
RoundTime host_time_now();
