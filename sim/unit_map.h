#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <modbus.h>

// The four Modbus tables of a simulated KR40, served at the protocol addresses
// the driver's poll sends. Each table is one contiguous block that covers every
// item the unit has; anything outside it is answered "illegal data address".
enum class Table { coils, discrete_inputs, holding_registers, input_registers };

struct TableInfo {
  Table table;
  std::string_view command_name;  // as typed on the simulator's console
  std::string_view scenario_key;  // as written in a scenario file
  int first;                      // lowest address served
  int count;                      // items served from `first` on
  bool bits;                      // coils and inputs hold 0 or 1
};

inline constexpr TableInfo kTables[] = {
    {Table::coils, "coil", "coils", 14, 1, true},
    {Table::discrete_inputs, "input", "discrete_inputs", 1, 305, true},
    {Table::holding_registers, "hr", "holding_registers", 8, 6, false},
    {Table::input_registers, "ir", "input_registers", 1, 144, false},
};

const TableInfo& info(Table table);
const TableInfo* find_table_by_command_name(std::string_view name);
const TableInfo* find_table_by_scenario_key(std::string_view key);

// The tables' names of one kind, e.g. &TableInfo::command_name: "coil, input, hr, ir".
std::string table_names(std::string_view TableInfo::*name);

// A value a table can hold: 0..1 for bits, 0..65535 for registers.
bool fits(const TableInfo& table, long value);
std::string value_range(const TableInfo& table);
std::string address_range(const TableInfo& table);

class UnitMap {
 public:
  // All tables zero.
  static UnitMap empty();
  // A unit that runs without alarm: see the defaults in unit_map.cpp.
  static UnitMap with_defaults();
  // Every address of coils and holding registers, with room for a block write
  // that starts at the last one: a sink for writes that must not reach a unit.
  static UnitMap wide();

  UnitMap clone() const;
  // A copy with every register 0xDEAD and every bit 1: the values of a
  // hostile answer, plain to see wherever a master puts them.
  UnitMap poisoned() const;

  // Empty when the address is outside the table.
  std::optional<std::uint16_t> get(Table table, int address) const;
  // False when the address is outside the table; the value must fit.
  bool set(Table table, int address, std::uint16_t value);

  modbus_mapping_t* mapping() const { return mapping_.get(); }

 private:
  struct Free {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
  };
  explicit UnitMap(modbus_mapping_t* mapping);
  // Calls visit with the item at the address; false when there is none.
  template <typename Visit>
  bool visit(Table table, int address, Visit&& visit) const;

  std::unique_ptr<modbus_mapping_t, Free> mapping_;
};
