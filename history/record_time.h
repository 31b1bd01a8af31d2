#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/replay.h"
#include "core/round_time.h"

// A local time as seconds since the epoch on this host's time zone.
std::int64_t local_seconds(const RecordTime& time);

// A range of local times as the database keeps time: seconds since the
// epoch on this host's time zone; an open bound is the least or the
// greatest there is.
std::pair<std::int64_t, std::int64_t> range_seconds(const TimeRange& range);
