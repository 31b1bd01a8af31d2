#include "mqtt/mqtt_messages.h"

#include <cstring>
#include <memory>
#include <sstream>

#include <json/reader.h>

#include "core/control_command.h"
#include "core/round_values.h"

namespace {

// A request is a few dozen bytes; a register block of 123 values stays well
// below this.
constexpr std::size_t kMaxRequest = 16 * 1024;

// `setpoint` is "value" with a tenth allowed.
enum class Member { none, value, setpoint, values, address, code };

struct MemberInfo {
  Member member;
  const char* key;
};
constexpr MemberInfo kMembers[] = {
    {Member::value, "value"},     {Member::setpoint, "value"}, {Member::values, "values"},
    {Member::address, "address"}, {Member::code, "code"},
};

// The members of each command in the order their words follow the command's
// word; the last may be optional.
struct RequestForm {
  const char* command;
  Member first;
  Member second;
  bool second_optional;
};
constexpr RequestForm kRequestForms[] = {
    {"on", Member::none, Member::none, false},
    {"off", Member::none, Member::none, false},
    {"temperature", Member::setpoint, Member::none, false},
    {"humidity", Member::setpoint, Member::none, false},
    {"register", Member::address, Member::value, false},
    {"registers", Member::address, Member::values, false},
    {"signal", Member::code, Member::setpoint, true},
};

const char* key_of(Member member) {
  for (const MemberInfo& info : kMembers) {
    if (info.member == member) return info.key;
  }
  return "";
}

std::string command_list() {
  std::string list;
  for (const RequestForm& form : kRequestForms) {
    list += (list.empty() ? "\"" : ", \"") + std::string(form.command) + "\"";
  }
  return list;
}

// A JSON number that is whole, as the command line would write it.
std::string whole_number(const Json::Value& value, const std::string& what) {
  if (value.isInt64()) return std::to_string(value.asInt64());
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  if (value.isNumeric()) throw std::invalid_argument(what + ": must be a whole number");
  throw std::invalid_argument(what + ": must be a number");
}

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

std::vector<std::string> request_words(const Json::Value& request) {
  const Json::Value& command = request["command"];
  if (command.isNull()) throw std::invalid_argument("command: missing; one of " + command_list());
  if (!command.isString()) throw std::invalid_argument("command: must be a text");
  const RequestForm* form = nullptr;
  for (const RequestForm& f : kRequestForms) {
    if (command.asString() == f.command) form = &f;
  }
  if (form == nullptr) {
    throw std::invalid_argument("command: \"" + command.asString() + "\" is not one of " +
                                command_list());
  }
  for (const std::string& key : request.getMemberNames()) {
    if (key == "id" || key == "command") continue;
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
      if (member == form->second && form->second_optional) continue;
      throw std::invalid_argument(std::string(key_of(member)) + ": missing for \"" + form->command +
                                  "\"");
    }
    add_words(member, value, words);
  }
  return words;
}

}  // namespace

namespace {

// Digits only, no leading zero, within 32 bits: the way the host writes a data id.
std::optional<unsigned> data_id_of(const std::string& id) {
  if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos ||
      (id.size() > 1 && id[0] == '0')) {
    return std::nullopt;
  }
  const unsigned long long number = std::stoull(id);
  if (number > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<unsigned>(number);
}

// The setpoint commands of a profile and the command line's words for them.
struct PlainSetpoint {
  const char* command;
  const char* word;
};
constexpr PlainSetpoint kPlainSetpoints[] = {
    {"temperature_setpoint", "temperature"},
    {"humidity_setpoint", "humidity"},
};

}  // namespace

std::optional<Topics::Request> Topics::request(const std::string& topic) const {
  const std::string head = prefix_ + "/";
  if (topic.size() <= head.size() || topic.compare(0, head.size(), head) != 0) return std::nullopt;
  const std::string rest = topic.substr(head.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::optional<unsigned> data_id = data_id_of(rest.substr(0, slash));
  if (!data_id) return std::nullopt;
  const std::string tail = rest.substr(slash + 1);
  if (tail == "command") return Request{*data_id, std::nullopt};
  const std::string set = "set/";
  if (tail.size() > set.size() && tail.compare(0, set.size(), set) == 0 &&
      tail.find('/', set.size()) == std::string::npos) {
    return Request{*data_id, tail.substr(set.size())};
  }
  return std::nullopt;
}

std::optional<unsigned> Topics::discovery_device(const std::string& topic) const {
  const std::string head = prefix_ + "/";
  const std::string tail = "/discovery";
  if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  return data_id_of(topic.substr(head.size(), topic.size() - head.size() - tail.size()));
}

std::optional<unsigned> Topics::command_device(const std::string& topic) const {
  const std::optional<Request> found = request(topic);
  if (!found || found->plain) return std::nullopt;
  return found->data_id;
}

std::string values_payload(const RoundEvent& event, const DeviceProfile& profile) {
  static const Json::Value kNone;
  return compact_json(
      profiled_values(profile, event.device, event.time, event.snapshot ? *event.snapshot : kNone));
}

std::string profile_payload(const DeviceRef& device, const DeviceProfile& profile,
                            const Topics& topics) {
  Json::Value message(Json::objectValue);
  message["data_id"] = device.data_id;
  message["type"] = profile.type;
  message["model"] = profile.model;
  message["label"] = device.given_label.empty() ? Json::Value() : Json::Value(device.given_label);
  const auto put = [](Json::Value& entry, const char* key, const std::string& text) {
    if (!text.empty()) entry[key] = text;
  };
  Json::Value& values = message["values"] = Json::Value(Json::objectValue);
  for (const ProfileValue& value : profile.values) {
    Json::Value& entry = values[value.id] = Json::Value(Json::objectValue);
    entry["name"] = value.name;
    put(entry, "unit", value.unit);
    put(entry, "device_class", value.device_class);
    put(entry, "state_class", value.state_class);
    if (value.is_number()) {
      entry["decimals"] = value.decimals;
    } else {
      Json::Value& states = entry["states"] = Json::Value(Json::arrayValue);
      for (const TextId& state : value.states) states.append(state.second);
    }
  }
  Json::Value& alarms = message["alarms"] = Json::Value(Json::objectValue);
  for (const ProfileAlarm& alarm : profile.alarms) {
    Json::Value& entry = alarms[alarm.id] = Json::Value(Json::objectValue);
    entry["name"] = alarm.name;
    entry["category"] = alarm.category;
  }
  Json::Value& commands = message["commands"] = Json::Value(Json::objectValue);
  for (const ProfileCommand& command : profile.commands) {
    Json::Value& entry = commands[command.id] = Json::Value(Json::objectValue);
    entry["name"] = command.name;
    entry["value"] = command.value;
    entry["topic"] = topics.set(device.data_id, command.id);
    put(entry, "unit", command.unit);
    if (command.is_switch()) {
      Json::Value& payloads = entry["payloads"] = Json::Value(Json::arrayValue);
      for (const TextId& payload : command.payloads) payloads.append(payload.first);
    } else {
      entry["min"] = command.min;
      entry["max"] = command.max;
      entry["decimals"] = command.decimals;
    }
  }
  return compact_json(message);
}

namespace {

// The alarm's id and English name: the core's, from the profile it ran with,
// else the profile's for the name the device hands.
AlarmIdentity identity_of(const AlarmIdentity& given, const std::string& name,
                          const DeviceProfile* profile) {
  if (!given.id.empty()) return given;
  if (const ProfileAlarm* alarm = profile ? profile->alarm_by_key(name) : nullptr) {
    return {alarm->id, alarm->name};
  }
  return {};
}

void put_identity(Json::Value& message, const AlarmIdentity& identity) {
  if (identity.id.empty()) return;
  message["id"] = identity.id;
  message["english"] = identity.english;
}

}  // namespace

std::string alarm_payload(const AlarmEvent& event, const DeviceProfile* profile) {
  Json::Value message(Json::objectValue);
  message["data_id"] = event.device.data_id;
  message["time"] = iso8601_local(event.time.seconds);
  message["ts"] = static_cast<Json::Int64>(event.time.seconds);
  put_identity(message, identity_of(event.identity, event.name, profile));
  message["event"] = event.begin ? "begin" : "end";
  message["code"] = event.code;
  message["category"] = event.category;
  message["name"] = event.name;
  if (event.duration_s) message["duration_s"] = static_cast<Json::Int64>(*event.duration_s);
  return compact_json(message);
}

std::string alarm_ack_payload(const AlarmAckEvent& event) {
  const ActiveAlarm& alarm = event.alarm;
  Json::Value message(Json::objectValue);
  message["data_id"] = event.device.data_id;
  if (alarm.ack) {
    message["time"] = iso8601_local(alarm.ack->time.seconds);
    message["ts"] = static_cast<Json::Int64>(alarm.ack->time.seconds);
    message["by"] = alarm.ack->by;
  }
  put_identity(message, alarm.identity);
  message["event"] = "acknowledged";
  message["code"] = alarm.code;
  message["category"] = alarm.category;
  message["name"] = alarm.name;
  message["since"] = iso8601_local(alarm.since.seconds);
  return compact_json(message);
}

std::string active_alarms_payload(const DeviceRef& device, const AlarmSet& alarms) {
  Json::Value message(Json::objectValue);
  message["data_id"] = device.data_id;
  message["known"] = alarms.known;
  message["as_of"] =
      alarms.as_of ? Json::Value(iso8601_local(alarms.as_of->seconds)) : Json::Value();
  Json::Value& list = message["alarms"] = Json::Value(Json::arrayValue);
  for (const ActiveAlarm& alarm : alarms.active) {
    Json::Value item(Json::objectValue);
    put_identity(item, alarm.identity);
    item["code"] = alarm.code;
    item["category"] = alarm.category;
    item["name"] = alarm.name;
    item["since"] = iso8601_local(alarm.since.seconds);
    item["acknowledged"] = alarm.ack.has_value();
    if (alarm.ack) item["acknowledged_by"] = alarm.ack->by;
    list.append(item);
  }
  return compact_json(message);
}

std::string power_payload(const PowerEvent& event) {
  Json::Value message(Json::objectValue);
  message["data_id"] = event.device.data_id;
  message["time"] = iso8601_local(event.time.seconds);
  message["ts"] = static_cast<Json::Int64>(event.time.seconds);
  message["power"] = event.state;
  message["on"] = event.on;
  message["by"] = event.by_command ? "command" : "unit";
  return compact_json(message);
}

CommandRequest parse_command_request(const std::string& payload) {
  CommandRequest request;
  if (payload.size() > kMaxRequest) {
    request.error = "the request is longer than " + std::to_string(kMaxRequest) + " bytes";
    return request;
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(payload.data(), payload.data() + payload.size(), &root, &errors)) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    request.error = "not JSON: " + errors;
    return request;
  }
  if (!root.isObject()) {
    request.error = "must be a JSON object";
    return request;
  }
  const Json::Value& id = root["id"];
  if (id.isNull()) {
    request.error = "id: missing";
    return request;
  }
  if (!id.isString() && !id.isNumeric()) {
    request.error = "id: must be a text or a number";
    return request;
  }
  request.id = id;
  try {
    request.words = request_words(root);
  } catch (const std::invalid_argument& e) {
    request.error = e.what();
  }
  return request;
}

CommandRequest parse_plain_request(const std::string& command, const std::string& payload,
                                   const DeviceProfile& profile) {
  CommandRequest request;
  const ProfileCommand* known = profile.command_by_id(command);
  if (known == nullptr) {
    std::string names;
    for (const ProfileCommand& c : profile.commands) names += (names.empty() ? "" : ", ") + c.id;
    request.error = "set/" + command + ": the device has no such command; it has " + names;
    return request;
  }
  if (known->is_switch()) {
    for (const TextId& taken : known->payloads) {
      if (payload == taken.first) request.words = {taken.second};
    }
    if (request.words.empty()) {
      std::string forms;
      for (const TextId& taken : known->payloads) {
        forms += (forms.empty() ? "\"" : "\" or \"") + taken.first;
      }
      request.error = "set/" + command + ": takes " + forms + "\"";
    }
    return request;
  }
  for (const PlainSetpoint& setpoint : kPlainSetpoints) {
    if (command == setpoint.command) request.words = {setpoint.word, payload};
  }
  if (request.words.empty()) request.error = "set/" + command + ": not taken as a plain request";
  return request;
}

std::string result_payload(const Json::Value& id, int result, const std::string& reason) {
  Json::Value message(Json::objectValue);
  message["id"] = id;
  message["result"] = result;
  message["reason"] = reason;
  return compact_json(message);
}
