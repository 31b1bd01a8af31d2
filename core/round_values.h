#pragma once

#include <string>

#include <json/value.h>

#include "core/events.h"

// A round's values as the site's systems see them, built from the device's
// snapshot document of that round:
//   {"time": "2026-12-18 10:00:05", "data_id": 3,
//    "values": {"回风温度当前值": 23.1, ..., "开关机": "开机", "火警故障": false, ...}}
// Measurements stay numbers (at the precision the unit's register carries),
// "开关机" its text, each alarm input a boolean.
Json::Value round_values(const DeviceRef& device, const RoundTime& time,
                         const Json::Value& snapshot);

// One line of compact UTF-8 JSON, numbers without float noise.
std::string compact_json(const Json::Value& value);
