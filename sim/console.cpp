#include "sim/console.h"

#include <vector>

#include "sim/words.h"

namespace {

using Words = std::vector<std::string_view>;

constexpr std::string_view kUsage =
    "commands: [slave N] set TABLE ADDR VALUE, [slave N] get TABLE ADDR, fault DESCRIPTION, "
    "clear faults, quit; TABLE: coil, input, hr, ir";

std::string error(std::string_view reason) {
  return "error: " + std::string(reason);
}

// Finds the table and address named by words[0] and words[1].
std::string locate(const Slave& slave, const Words& words, const TableInfo*& table, int& address) {
  table = find_table_by_command_name(words[0]);
  if (!table)
    return "unknown table '" + std::string(words[0]) + "' (" +
           table_names(&TableInfo::command_name) + ")";
  const auto number = parse_number(words[1], 0, 65535);
  if (!number || !slave.map.get(table->table, static_cast<int>(*number)))
    return "address '" + std::string(words[1]) + "' is not in the unit's " +
           std::string(table->scenario_key) + " (" + address_range(*table) + ")";
  address = static_cast<int>(*number);
  return {};
}

std::string set_item(Slave& slave, const Words& args) {
  if (args.size() != 3) return error("usage: set TABLE ADDR VALUE");
  const TableInfo* table = nullptr;
  int address = 0;
  if (auto wrong = locate(slave, args, table, address); !wrong.empty()) return error(wrong);
  const auto value = parse_number(args[2], 0, 65535);
  if (!value || !fits(*table, *value))
    return error("value '" + std::string(args[2]) + "' is not in " + value_range(*table));
  slave.map.set(table->table, address, static_cast<std::uint16_t>(*value));
  return "ok";
}

std::string get_item(Slave& slave, const Words& args) {
  if (args.size() != 2) return error("usage: get TABLE ADDR");
  const TableInfo* table = nullptr;
  int address = 0;
  if (auto wrong = locate(slave, args, table, address); !wrong.empty()) return error(wrong);
  return std::to_string(*slave.map.get(table->table, address));
}

}  // namespace

std::string answer_command(SimState& state, std::string_view line) {
  Words words = split_words(line);
  Slave* slave = &state.slaves.front();
  if (words.size() >= 2 && words[0] == "slave") {
    const auto id = parse_number(words[1], 0, 255);
    slave = id ? state.find_slave(static_cast<int>(*id)) : nullptr;
    if (!slave) return error("no slave '" + std::string(words[1]) + "' on this line");
    words.erase(words.begin(), words.begin() + 2);
    if (words.empty() || (words[0] != "set" && words[0] != "get"))
      return error("only set and get address a slave");
  }
  if (words.empty()) return error(kUsage);
  const std::string_view verb = words[0];
  const Words args(words.begin() + 1, words.end());
  if (verb == "set") return set_item(*slave, args);
  if (verb == "get") return get_item(*slave, args);
  if (verb == "fault") {
    if (auto wrong = set_fault(state.faults, args)) return error(*wrong);
    return "ok";
  }
  if (verb == "clear" && args.size() == 1 && args[0] == "faults") {
    state.faults = Faults{};
    return "ok";
  }
  if (verb == "quit" && args.empty()) {
    state.quit = true;
    return "ok";
  }
  return error(kUsage);
}
