#include "sim/scenario.h"

#include <json/value.h>

#include "common/json_input.h"

#include "sim/words.h"

namespace {

std::optional<std::string> apply(const Json::Value& root, UnitMap& map) {
  if (!root.isObject()) return std::string("the top level must be an object");
  for (const auto& table_key : root.getMemberNames()) {
    const TableInfo* table = find_table_by_scenario_key(table_key);
    if (!table)
      return table_key + ": unknown table (" + table_names(&TableInfo::scenario_key) + ")";
    const Json::Value& items = root[table_key];
    if (!items.isObject()) return table_key + ": must be an object of \"address\": value";
    for (const auto& address_key : items.getMemberNames()) {
      const std::string field = table_key + "." + address_key;
      const auto address = parse_number(address_key, 0, 65535);
      if (!address || !map.get(table->table, static_cast<int>(*address)))
        return field + ": not an address of the unit's " + table_key + " (" +
               address_range(*table) + ")";
      const Json::Value& value = items[address_key];
      if (!value.isInt64() || !fits(*table, value.asInt64()))
        return field + ": the value must be an integer in " + value_range(*table);
      map.set(table->table, static_cast<int>(*address),
              static_cast<std::uint16_t>(value.asInt64()));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> load_scenario(const std::string& path, UnitMap& map) {
  Json::Value root;
  try {
    root = read_json_input(path, "scenario");
  } catch (const JsonInputError& e) {
    return std::string(e.what());
  }
  UnitMap changed = map.clone();
  if (auto error = apply(root, changed)) return "scenario: " + path + ": " + *error;
  map = std::move(changed);
  return std::nullopt;
}
