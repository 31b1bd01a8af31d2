#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vornhost/events.h"
#include "vornhost/replay.h"

// A record's own time: the stamp in its last seven bytes (bytes 361..367 of
// a KR40 record), year low byte first, then month, day, hour, minute and
// second, local time. The text is the stamp as it stands; the seconds are
// that local time on this host's clock. None for a record too short or a
// stamp that is no date (a record never stamped is all zeros there).
std::optional<RoundTime> record_time(const unsigned char* record, std::size_t length);

// record_time for a run of records: the start of the last minute seen is
// kept, so that the records of one minute cost one look at the time zone.
class RecordClock {
 public:
  std::optional<RoundTime> time_of(const unsigned char* record, std::size_t length);

 private:
  unsigned char minute_[6] = {};  // the stamp's bytes up to its minute
  std::int64_t minute_start_ = 0;
  bool known_ = false;
};

// A local time as seconds since the epoch on this host's time zone.
std::int64_t local_seconds(const RecordTime& time);

// A range of local times as the database keeps time: seconds since the
// epoch on this host's time zone; an open bound is the least or the
// greatest there is.
std::pair<std::int64_t, std::int64_t> range_seconds(const TimeRange& range);

// "YYYY-MM-DD HH:MM:SS", local time.
std::string local_time_text(std::int64_t seconds);
