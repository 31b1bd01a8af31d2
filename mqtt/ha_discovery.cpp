/*
 * Builds the JSON configs that make Home Assistant show a unit, and keeps track of the topics they
 * go to. discovery_configs walks the profile's numbers, alarms and commands; for each entity it
 * takes a base config from Entities, fills in the keys of its component and gives it back through
 * add, which derives topic and payload. discovery_record writes down the topics of such a list,
 * recorded_topics reads them back, and own_config_topic tests a topic against the layout that add
 * uses, so these two must change together.
 */
#include "mqtt/ha_discovery.h"

#include <cmath>
#include <memory>

#include "common/json_input.h"
#include "core/round_values.h"

namespace {

// A topic level and id of Home Assistant's own alphabet: [a-zA-Z0-9_-].
std::string node_id(const std::string& text) {
  std::string id;
  // Replaces byte by byte: "plant 1/a" becomes "plant_1_a", and a two-byte UTF-8 letter becomes
  // two underscores. With no slash left the result stays a single topic level, which
  // own_config_topic relies on.
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    id += plain ? c : '_';
  }
  return id.empty() ? "vornhost" : id;
}

// Jinja2 over the values message: value_json['values'], never value_json.values,
// which Jinja2 reads as the dictionary's method of that name.
std::string value_of(const std::string& id) {
  return "{{ value_json['values']['" + id + "'] }}";
}
// Any state but on and off gives 'None', which Home Assistant takes as unknown rather than as off.
std::string power_state() {
  return "{% set power = value_json['values']['power'] %}"
         "{{ 'ON' if power == 'on' else 'OFF' if power == 'off' else 'None' }}";
}

// Holds what a device's entities share, so that each config starts as a copy of the same base. It
// refers to the site and topics it was given, and both must outlive it.
class Entities {
 public:
  Entities(const DiscoverySite& site, const DeviceRef& device, const DeviceProfile& profile,
           const Topics& topics)
      : site_(site), data_id_(device.data_id), node_(node_id(site.site)), topics_(topics) {
    // The node is part of the identifier so that data id 3 at two sites stays two devices.
    device_["identifiers"].append("vornhost_" + node_ + "_" + std::to_string(data_id_));
    device_["name"] = profile.model + " " + std::to_string(data_id_);
    device_["model"] = profile.model;
    availability_.append(Json::Value(Json::objectValue))["topic"] = topics.host_state();
    availability_.append(Json::Value(Json::objectValue))["topic"] = topics.state(data_id_);
  }

  // An entity reading the values message, with what every one has.
  Json::Value entity(const std::string& id, const std::string& name) const {
    Json::Value config(Json::objectValue);
    config["name"] = name;
    // Home Assistant knows an entity by this id across restarts; a changed site name or value id
    // makes it a new entity.
    config["unique_id"] = node_ + "_" + std::to_string(data_id_) + "_" + id;
    config["device"] = device_;
    config["availability"] = availability_;
    // Without "all" the latest message on either topic would decide, and a device could show as
    // available while its host is offline.
    config["availability_mode"] = "all";
    config["payload_available"] = "online";
    config["payload_not_available"] = "offline";
    config["state_topic"] = topics_.values(data_id_);
    return config;
  }

  void add(const char* component, const std::string& id, const Json::Value& config) {
    // For node plant_1, data id 3 and a value "supply" under the prefix "homeassistant", a sensor
    // goes to homeassistant/sensor/plant_1/3_supply/config.
    out_.push_back({site_.discovery_prefix + "/" + component + "/" + node_ + "/" +
                        std::to_string(data_id_) + "_" + id + "/config",
                    compact_json(config)});
  }

  std::string command_topic(const std::string& command) const {
    return topics_.set(data_id_, command);
  }

  // Moves the list out, so it comes last, after every add.
  std::vector<DiscoveryConfig> take() { return std::move(out_); }

 private:
  const DiscoverySite& site_;
  unsigned data_id_;
  std::string node_;
  const Topics& topics_;
  Json::Value device_{Json::objectValue};
  Json::Value availability_{Json::arrayValue};
  std::vector<DiscoveryConfig> out_;
};

void put_text(Json::Value& config, const char* key, const std::string& text) {
  if (!text.empty()) config[key] = text;
}

}  // namespace

std::vector<DiscoveryConfig> discovery_configs(const DiscoverySite& site, const DeviceRef& device,
                                               const DeviceProfile& profile, const Topics& topics) {
  Entities entities(site, device, profile, topics);
  for (const ProfileValue& value : profile.values) {
    if (!value.is_number()) continue;
    Json::Value config = entities.entity(value.id, value.name);
    config["value_template"] = value_of(value.id);
    put_text(config, "unit_of_measurement", value.unit);
    put_text(config, "device_class", value.device_class);
    put_text(config, "state_class", value.state_class);
    config["suggested_display_precision"] = value.decimals;
    entities.add("sensor", value.id, config);
  }
  for (const ProfileAlarm& alarm : profile.alarms) {
    Json::Value config = entities.entity(alarm.id, alarm.name);
    config["value_template"] =
        "{{ 'ON' if '" + alarm.id + "' in value_json['alarms'] else 'OFF' }}";
    config["device_class"] = "problem";
    config["entity_category"] = "diagnostic";
    entities.add("binary_sensor", alarm.id, config);
  }
  for (const ProfileCommand& command : profile.commands) {
    // Null when the profile has no value for the command; a setpoint then gets no entity, as it
    // would have no state to show.
    const ProfileValue* shown = profile.value_by_id(command.value);
    if (command.is_switch()) {
      Json::Value config = entities.entity(command.id, command.name);
      config["value_template"] = power_state();
      // Turning commands on or off moves the entity between the switch and binary_sensor topics,
      // so the config under the other one goes stale.
      if (site.commands) {
        config["command_topic"] = entities.command_topic(command.id);
        config["payload_on"] = "ON";
        config["payload_off"] = "OFF";
        config["state_on"] = "ON";
        config["state_off"] = "OFF";
        entities.add("switch", command.id, config);
      } else {
        config["device_class"] = "power";
        entities.add("binary_sensor", command.id, config);
      }
    } else if (site.commands && shown != nullptr) {
      Json::Value config = entities.entity(command.id, command.name);
      config["value_template"] = value_of(shown->id);
      config["command_topic"] = entities.command_topic(command.id);
      config["min"] = command.min;
      config["max"] = command.max;
      // One step of the last decimal: 1 decimal gives 0.1, none gives 1.
      config["step"] = std::pow(10.0, -command.decimals);
      config["mode"] = "box";
      put_text(config, "unit_of_measurement", command.unit);
      put_text(config, "device_class", command.device_class);
      entities.add("number", command.id, config);
    }
  }
  return entities.take();
}

std::string discovery_record(const std::vector<DiscoveryConfig>& configs) {
  Json::Value record(Json::objectValue);
  // Made an array before the loop, so that no configs still give {"topics": []}, a record that
  // reads back as valid.
  Json::Value& topics = record["topics"] = Json::Value(Json::arrayValue);
  for (const DiscoveryConfig& config : configs) topics.append(config.topic);
  return compact_json(record);
}

bool own_config_topic(const DiscoverySite& site, const std::string& topic) {
  const std::string node = node_id(site.site);
  // Must name every component that discovery_configs passes to add, or this host would not know
  // its own topics.
  for (const char* component : {"sensor", "binary_sensor", "switch", "number"}) {
    const std::string head = site.discovery_prefix + "/" + component + "/" + node + "/";
    const std::string tail = "/config";
    // The length test demands at least one character between head and tail and keeps the
    // subtraction below from wrapping. The find then demands that the next slash is the one of
    // "/config": .../plant_1/3_supply/config passes, .../plant_1/3/supply/config does not.
    if (topic.size() > head.size() + tail.size() && topic.compare(0, head.size(), head) == 0 &&
        topic.compare(topic.size() - tail.size(), tail.size(), tail) == 0 &&
        topic.find('/', head.size()) == topic.size() - tail.size()) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> recorded_topics(const std::string& payload) {
  // Anyone who may publish there could leave any text: read it strictly.
  std::vector<std::string> topics;
  const StrictJson read = read_strict_json(payload, JsonLimits{kMaxJsonInput, 4});
  const Json::Value& record = read.value;
  // The order matters: a member may be looked up only once the value is known to be an object.
  if (!read.error.empty() || !record.isObject() || !record["topics"].isArray()) return topics;
  for (const Json::Value& topic : record["topics"]) {
    // An entry that is no text, or an empty one, is skipped and the others still count.
    if (topic.isString() && !topic.asString().empty()) topics.push_back(topic.asString());
  }
  return topics;
}
