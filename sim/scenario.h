#pragma once

#include <optional>
#include <string>

#include "sim/unit_map.h"

// A scenario file sets items of the unit's tables by address, e.g.
//   {"input_registers": {"3": 231}, "holding_registers": {"8": 250},
//    "coils": {"14": 0}, "discrete_inputs": {"188": 1}}
// Returns what is wrong with the file, naming the field; the map is changed
// only when the whole file is good.
std::optional<std::string> load_scenario(const std::string& path, UnitMap& map);
