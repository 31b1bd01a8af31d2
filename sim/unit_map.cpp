#include "sim/unit_map.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace {

struct DefaultValue {
  Table table;
  int address;
  std::uint16_t value;
};

// A unit switched on and running steadily without alarm. Registers hold the
// unit's raw words (tenths, hundredths or halves, as the unit scales them);
// the values differ from each other so that a misplaced word shows.
constexpr DefaultValue kDefaults[] = {
    {Table::coils, 14, 1},                 // unit on
    {Table::holding_registers, 8, 240},    // return-air temperature setpoint, 24.0 °C
    {Table::holding_registers, 11, 500},   // return-air humidity setpoint written, 50.0 %
    {Table::holding_registers, 13, 500},   // return-air humidity setpoint read, 50.0 %
    {Table::input_registers, 1, 105},      // software version 1.05
    {Table::input_registers, 2, 23000},    // supply voltage 230.00 V
    {Table::input_registers, 3, 240},      // return air 24.0 °C
    {Table::input_registers, 4, 500},      // return air 50.0 %
    {Table::input_registers, 5, 305},      // outdoor 30.5 °C
    {Table::input_registers, 6, 238},      // zone 23.8 °C
    {Table::input_registers, 7, 70},       // chilled water A in 7.0 °C
    {Table::input_registers, 8, 120},      // chilled water A out 12.0 °C
    {Table::input_registers, 9, 72},       // chilled water B in 7.2 °C
    {Table::input_registers, 10, 122},     // chilled water B out 12.2 °C
    {Table::input_registers, 11, 300},     // cooling water A in 30.0 °C
    {Table::input_registers, 12, 350},     // cooling water A out 35.0 °C
    {Table::input_registers, 13, 302},     // cooling water B in 30.2 °C
    {Table::input_registers, 14, 352},     // cooling water B out 35.2 °C
    {Table::input_registers, 15, 110},     // coil 11.0 °C
    {Table::input_registers, 16, 930},     // absolute humidity target 9.30 g/kg
    {Table::input_registers, 17, 925},     // absolute humidity 9.25 g/kg
    {Table::input_registers, 18, 356},     // main board 35.6 °C
    {Table::input_registers, 19, 180},     // supply air 18.0 °C
    {Table::input_registers, 20, 650},     // supply air 65.0 %
    {Table::input_registers, 21, 181},     // supply air sensor 1 18.1 °C
    {Table::input_registers, 25, 241},     // return air sensor 1 24.1 °C
    {Table::input_registers, 33, 310},     // water A inlet 3.10 bar
    {Table::input_registers, 34, 250},     // water A outlet / B inlet 2.50 bar
    {Table::input_registers, 35, 45},      // chilled-water valve A 45 %
    {Table::input_registers, 36, 0},       // chilled-water valve B closed
    {Table::input_registers, 37, 3600},    // running for an hour
    {Table::input_registers, 39, 24000},   // fan 12000 h
    {Table::input_registers, 42, 16000},   // compressor 1 8000 h
    {Table::input_registers, 45, 82},      // compressor 1 suction A 8.2 °C
    {Table::input_registers, 46, 84},      // compressor 1 suction B 8.4 °C
    {Table::input_registers, 47, 756},     // compressor 1 discharge 75.6 °C
    {Table::input_registers, 48, 52},      // compressor 1 suction 5.2 bar
    {Table::input_registers, 49, 183},     // compressor 1 discharge 18.3 bar
    {Table::input_registers, 50, 15000},   // compressor 2 7500 h
    {Table::input_registers, 53, 86},      // compressor 2 suction A 8.6 °C
    {Table::input_registers, 54, 88},      // compressor 2 suction B 8.8 °C
    {Table::input_registers, 55, 762},     // compressor 2 discharge 76.2 °C
    {Table::input_registers, 56, 53},      // compressor 2 suction 5.3 bar
    {Table::input_registers, 57, 185},     // compressor 2 discharge 18.5 bar
    {Table::input_registers, 58, 14000},   // compressor 3 7000 h
    {Table::input_registers, 61, 90},      // compressor 3 suction A 9.0 °C
    {Table::input_registers, 62, 92},      // compressor 3 suction B 9.2 °C
    {Table::input_registers, 63, 768},     // compressor 3 discharge 76.8 °C
    {Table::input_registers, 64, 54},      // compressor 3 suction 5.4 bar
    {Table::input_registers, 65, 187},     // compressor 3 discharge 18.7 bar
    {Table::input_registers, 136, 12345},  // active energy 12345 kWh
    {Table::input_registers, 138, 2301},   // phase A 230.1 V
    {Table::input_registers, 139, 2302},   // phase B 230.2 V
    {Table::input_registers, 140, 2303},   // phase C 230.3 V
    {Table::input_registers, 141, 1251},   // phase current 12.51 A
    {Table::input_registers, 142, 1252},   // phase current 12.52 A
    {Table::input_registers, 143, 8200},   // active power 8200 W
    {Table::input_registers, 144, 1253},   // phase current 12.53 A
    {Table::discrete_inputs, 304, 1},      // chilled-water flow A present
    {Table::discrete_inputs, 305, 1},      // chilled-water flow B present
};

}  // namespace

const TableInfo& info(Table table) {
  for (const auto& row : kTables)
    if (row.table == table) return row;
  throw std::logic_error("table without a row");
}

const TableInfo* find_table_by_command_name(std::string_view name) {
  for (const auto& row : kTables)
    if (row.command_name == name) return &row;
  return nullptr;
}

const TableInfo* find_table_by_scenario_key(std::string_view key) {
  for (const auto& row : kTables)
    if (row.scenario_key == key) return &row;
  return nullptr;
}

std::string table_names(std::string_view TableInfo::*name) {
  std::string names;
  for (const auto& table : kTables) {
    if (!names.empty()) names += ", ";
    names += table.*name;
  }
  return names;
}

bool fits(const TableInfo& table, long value) {
  return value >= 0 && value <= (table.bits ? 1 : 65535);
}

std::string value_range(const TableInfo& table) {
  return table.bits ? "0..1" : "0..65535";
}

std::string address_range(const TableInfo& table) {
  return std::to_string(table.first) + ".." + std::to_string(table.first + table.count - 1);
}

UnitMap::UnitMap(modbus_mapping_t* mapping) : mapping_(mapping) {
  if (!mapping_) throw std::bad_alloc();
}

UnitMap UnitMap::empty() {
  const auto& coils = info(Table::coils);
  const auto& inputs = info(Table::discrete_inputs);
  const auto& holding = info(Table::holding_registers);
  const auto& input_registers = info(Table::input_registers);
  return UnitMap(modbus_mapping_new_start_address(coils.first, coils.count, inputs.first,
                                                  inputs.count, holding.first, holding.count,
                                                  input_registers.first, input_registers.count));
}

UnitMap UnitMap::with_defaults() {
  UnitMap map = empty();
  for (const auto& row : kDefaults) map.set(row.table, row.address, row.value);
  return map;
}

UnitMap UnitMap::wide() {
  constexpr int kAddresses = 65536;
  return UnitMap(modbus_mapping_new(kAddresses, 0, kAddresses + MODBUS_MAX_WRITE_REGISTERS, 0));
}

UnitMap UnitMap::clone() const {
  const modbus_mapping_t& from = *mapping_;
  UnitMap copy(
      modbus_mapping_new_start_address(from.start_bits, from.nb_bits, from.start_input_bits,
                                       from.nb_input_bits, from.start_registers, from.nb_registers,
                                       from.start_input_registers, from.nb_input_registers));
  modbus_mapping_t& to = *copy.mapping_;
  std::memcpy(to.tab_bits, from.tab_bits, from.nb_bits);
  std::memcpy(to.tab_input_bits, from.tab_input_bits, from.nb_input_bits);
  std::memcpy(to.tab_registers, from.tab_registers, from.nb_registers * sizeof(std::uint16_t));
  std::memcpy(to.tab_input_registers, from.tab_input_registers,
              from.nb_input_registers * sizeof(std::uint16_t));
  return copy;
}

UnitMap UnitMap::poisoned() const {
  UnitMap copy = clone();
  modbus_mapping_t& m = *copy.mapping_;
  std::fill_n(m.tab_bits, m.nb_bits, 1);
  std::fill_n(m.tab_input_bits, m.nb_input_bits, 1);
  std::fill_n(m.tab_registers, m.nb_registers, 0xDEAD);
  std::fill_n(m.tab_input_registers, m.nb_input_registers, 0xDEAD);
  return copy;
}

std::optional<std::uint16_t> UnitMap::get(Table table, int address) const {
  std::optional<std::uint16_t> value;
  visit(table, address, [&](auto& item) { value = item; });
  return value;
}

bool UnitMap::set(Table table, int address, std::uint16_t value) {
  return visit(table, address,
               [&](auto& item) { item = static_cast<std::decay_t<decltype(item)>>(value); });
}

template <typename Visit>
bool UnitMap::visit(Table table, int address, Visit&& visit) const {
  modbus_mapping_t& m = *mapping_;
  const auto at = [&](auto* items, int start, int count) {
    const int index = address - start;
    if (index < 0 || index >= count) return false;
    visit(items[index]);
    return true;
  };
  switch (table) {
    case Table::coils:
      return at(m.tab_bits, m.start_bits, m.nb_bits);
    case Table::discrete_inputs:
      return at(m.tab_input_bits, m.start_input_bits, m.nb_input_bits);
    case Table::holding_registers:
      return at(m.tab_registers, m.start_registers, m.nb_registers);
    case Table::input_registers:
      return at(m.tab_input_registers, m.start_input_registers, m.nb_input_registers);
  }
  return false;
}
