#include "mqtt/mqtt_messages.h"

#include "core/control_command.h"
#include "core/round_values.h"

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
  if (event.values) return profiled_values_json(event.device, *event.values);
  return compact_json(profiled_values(profile, event.device, event.time, kNone));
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
