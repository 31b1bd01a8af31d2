/*
 * Turns the JSON text of one network request into the words of a control command, or into one
 * reason for refusing it. The text is measured, parsed strictly and, where the rules ask for it,
 * checked for an id; then a table of forms decides which members the command takes and in what
 * order they become words. The helpers report a fault by throwing std::invalid_argument, which
 * parse_command_request turns into the error text, so a refused request leaves with no words.
 */
#include "core/command_request.h"

#include <stdexcept>

#include "common/json_input.h"
#include "core/control_command.h"

namespace {

// A request is an object, a register block a list in it; nothing deeper.
constexpr int kMaxRequestDepth = 4;

// `setpoint` is "value" with a tenth allowed.
enum class Member { none, value, setpoint, values, address, code };

// The lookup goes from member to key and not back, since two members share the key "value".
struct MemberInfo {
  Member member;
  const char* key;
};
constexpr MemberInfo kMembers[] = {
    {Member::value, "value"},     {Member::setpoint, "value"}, {Member::values, "values"},
    {Member::address, "address"}, {Member::code, "code"},
};

// The members of each command in the order their words follow the command's
// word; the last may be optional. A raw form writes registers as they are.
struct RequestForm {
  const char* command;
  Member first;
  Member second;
  bool second_optional;
  bool raw;
};
// A row's order is the order of the words: {"command": "register", "address": 40, "value": 5}
// becomes register, 40, 5.
constexpr RequestForm kRequestForms[] = {
    {"on", Member::none, Member::none, false, false},
    {"off", Member::none, Member::none, false, false},
    {"temperature", Member::setpoint, Member::none, false, false},
    {"humidity", Member::setpoint, Member::none, false, false},
    {"register", Member::address, Member::value, false, true},
    {"registers", Member::address, Member::values, false, true},
    {"signal", Member::code, Member::setpoint, true, false},
};

// Member::none has no row and yields an empty key. A request may hold an empty key too, so
// request_words rules none out before it compares.
const char* key_of(Member member) {
  for (const MemberInfo& info : kMembers) {
    if (info.member == member) return info.key;
  }
  return "";
}

// Leaves the raw forms out where the rules refuse them, so a refusal does not offer a command that
// would be refused next.
std::string command_list(const RequestRules& rules) {
  std::string list;
  for (const RequestForm& form : kRequestForms) {
    if (form.raw && !rules.raw) continue;
    list += (list.empty() ? "\"" : ", \"") + std::string(form.command) + "\"";
  }
  return list;
}

// A JSON number that is whole, as the command line would write it.
std::string whole_number(const Json::Value& value, const std::string& what) {
  // The JSON library counts 24.0 as an integer, so it becomes "24"; the unsigned test takes what
  // lies above the signed range. No narrower range is checked here.
  if (value.isInt64()) return std::to_string(value.asInt64());
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  if (value.isNumeric()) throw std::invalid_argument(what + ": must be a whole number");
  throw std::invalid_argument(what + ": must be a number");
}

// A list adds one word per entry: address 40 with "values": [1, 2] gives registers, 40, 1, 2. A
// throw halfway leaves earlier words behind, but they go with request_words' local list.
void add_words(Member member, const Json::Value& value, std::vector<std::string>& words) {
  const std::string key = key_of(member);
  switch (member) {
    case Member::value:
    case Member::address:
      words.push_back(whole_number(value, key));
      break;
    case Member::setpoint:
      if (const std::optional<std::string> word = setpoint_word(value)) {
        words.push_back(*word);
      } else {
        throw std::invalid_argument(key + ": must be a number");
      }
      break;
    case Member::values:
      if (!value.isArray() || value.empty()) {
        throw std::invalid_argument("values: must be a list of at least one number");
      }
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        words.push_back(whole_number(value[i], "values[" + std::to_string(i) + "]"));
      }
      break;
    case Member::code:
      if (!value.isString() || value.asString().empty()) {
        throw std::invalid_argument("code: must be a non-empty text");
      }
      words.push_back(value.asString());
      break;
    case Member::none:
      break;
  }
}

// The request must be an object, which the caller has checked. A missing member and one written as
// null both read as null here.
std::vector<std::string> request_words(const Json::Value& request, const RequestRules& rules) {
  const Json::Value& command = request["command"];
  if (command.isNull()) {
    throw std::invalid_argument("command: missing; one of " + command_list(rules));
  }
  if (!command.isString()) throw std::invalid_argument("command: must be a text");
  const RequestForm* form = nullptr;
  for (const RequestForm& f : kRequestForms) {
    if (command.asString() == f.command) form = &f;
  }
  if (form == nullptr) {
    throw std::invalid_argument("command: \"" + command.asString() + "\" is not one of " +
                                command_list(rules));
  }
  // Tested after the lookup, so a raw command is told which setting allows it instead of being
  // called unknown.
  if (form->raw && !rules.raw) {
    throw std::invalid_argument("command: \"" + command.asString() +
                                "\" writes registers as they are, which this site takes only "
                                "with " +
                                rules.section + ".raw_commands true; nothing was sent");
  }
  for (const std::string& key : request.getMemberNames()) {
    // Without with_id an "id" is a stray member like any other and is refused below.
    if ((rules.with_id && key == "id") || key == "command") continue;
    const bool taken = (form->first != Member::none && key == key_of(form->first)) ||
                       (form->second != Member::none && key == key_of(form->second));
    if (!taken) {
      throw std::invalid_argument("\"" + key + "\": not taken by \"" + form->command + "\"");
    }
  }
  std::vector<std::string> words{form->command};
  for (const Member member : {form->first, form->second}) {
    if (member == Member::none) continue;
    const Json::Value& value = request[key_of(member)];
    if (value.isNull()) {
      // An optional member written as null is skipped as if absent, so signal with only its code
      // gives two words.
      if (member == form->second && form->second_optional) continue;
      throw std::invalid_argument(std::string(key_of(member)) + ": missing for \"" + form->command +
                                  "\"");
    }
    add_words(member, value, words);
  }
  return words;
}

}  // namespace

CommandRequest parse_command_request(std::string_view payload, const RequestRules& rules) {
  CommandRequest request;
  // Measured before read_strict_json, whose own length refusal would come out behind "not JSON: ".
  if (payload.size() > rules.max_bytes) {
    request.error = "the request is longer than " + std::to_string(rules.max_bytes) + " bytes";
    return request;
  }
  StrictJson read = read_strict_json(payload, JsonLimits{rules.max_bytes, kMaxRequestDepth});
  if (!read.error.empty()) {
    request.error = "not JSON: " + read.error;
    return request;
  }
  const Json::Value& root = read.value;
  if (!root.isObject()) {
    request.error = "must be a JSON object";
    return request;
  }
  if (rules.with_id) {
    const Json::Value& id = root["id"];
    if (id.isNull()) {
      request.error = "id: missing";
      return request;
    }
    if (!id.isString() && !id.isNumeric()) {
      request.error = "id: must be a text or a number";
      return request;
    }
    // Set before the command is judged, so a refusal of the command still carries the id.
    request.id = id;
  }
  try {
    request.words = request_words(root, rules);
  } catch (const std::invalid_argument& e) {
    request.error = e.what();
  }
  return request;
}
