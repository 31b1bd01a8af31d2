#pragma once

#include <cstddef>

#include "vornhost/events.h"

// Where a device record keeps the local time of its round: year (16 bits, low
// byte first), month, day, hour, minute, second.
constexpr std::size_t kRoundTimeAt = 361;
constexpr std::size_t kRoundTimeSize = 7;

// The record's own time stamp. A record too short to hold one gives an empty
// text and 0 seconds.
RoundTime round_time(const unsigned char* record, std::size_t length);
