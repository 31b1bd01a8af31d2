#pragma once

#include <ostream>
#include <string>

#include <json/value.h>

#include "vornhost/plugin.h"

struct ReplayRequest {
  std::string type = "kr40";
  unsigned data_id = 1;
  Json::Value settings{Json::objectValue};
};

// Hands each record of `history` to a new device as a cached record and
// writes one JSON line per record to `out`: {"checks": [...], "snapshot": ...}.
// Throws std::runtime_error, before writing anything, when `history` is not
// whole records or the plug-in makes no such device.
void replay_history(const Plugin& plugin, const ReplayRequest& request, const std::string& history,
                    std::ostream& out);
