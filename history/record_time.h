#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vornhost/events.h"

// A record's own time: the stamp in its last seven bytes (bytes 361..367 of
// a KR40 record), year low byte first, then month, day, hour, minute and
// second, local time. The text is the stamp as it stands; the seconds are
// that local time on this host's clock. None for a record too short or a
// stamp that is no date (a record never stamped is all zeros there).
std::optional<RoundTime> record_time(const unsigned char* record, std::size_t length);

// A local time as the queries take it: "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or
// "YYYY-MM-DD HH:MM:SS" (a "T" may stand for the space). Fields left out
// are the start of what is given, or with `end` its last second, so that
// "--to 2026-12-18" takes in the whole day. Throws std::invalid_argument.
std::int64_t parse_local_time(const std::string& text, bool end);

// "YYYY-MM-DD HH:MM:SS", local time.
std::string local_time_text(std::int64_t seconds);
