/*
 * Turns a profile's JSON into a DeviceProfile, stopping with a ConfigError at the first member
 * that breaks a rule. read_device_profiles builds a path for each type, reads the file and passes
 * the document to parse_device_profile, which wraps each object in an EntryReader for checked
 * access and messages that name the place. Values and alarms are read before commands, because a
 * command must refer to a value already in the profile. The finished profiles are shared as const
 * objects, so their holders can read them but not change them.
 */
#include "core/device_profile.h"

#include <algorithm>
#include <initializer_list>

#include "core/config.h"

namespace {

// Scans from the front for the first entry whose given member equals `wanted`, and returns null
// when there is none. The pointer goes into the vector itself, so it holds only while that vector
// is neither changed nor destroyed.
template <typename Entry, typename Member>
const Entry* find_in(const std::vector<Entry>& entries, Member Entry::*member,
                     std::string_view wanted) {
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& entry) { return entry.*member == wanted; });
  return found == entries.end() ? nullptr : &*found;
}

// Takes "supply_air_2" but not "2nd_stage", "_power", "power_" or an empty text. The explicit
// ranges keep the test to ASCII whatever the locale. Doubled underscores inside the id pass.
bool snake_case(const std::string& id) {
  if (id.empty() || id.front() < 'a' || id.front() > 'z' || id.back() == '_') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// One object of the profile, read with messages naming its place:
// "device profile kr40.profile.json: values[3].id: ...".
class EntryReader {
 public:
  // Keeps a reference to the JSON object, so the document must outlive the reader. The object
  // check comes first because the other methods look members up by name, which JsonCpp does not
  // allow on a text, number or list.
  EntryReader(const Json::Value& entry, std::string where)
      : entry_(entry), where_(std::move(where)) {
    if (!entry_.isObject()) fail("", "must be an object");
  }

  void only(std::initializer_list<const char*> keys) const {
    for (const std::string& member : entry_.getMemberNames()) {
      if (std::none_of(keys.begin(), keys.end(), [&](const char* key) { return member == key; })) {
        fail(member, "is not a member of a profile's entry here");
      }
    }
  }

  // An absent member and an explicit null look the same here, as the const lookup gives null for
  // both. An optional member may be left out and then reads as "", but one written as "" is
  // refused even when optional.
  std::string text(const char* key, bool required) const {
    const Json::Value& value = entry_[key];
    if (value.isNull()) {
      if (required) fail(key, "missing");
      return {};
    }
    if (!value.isString() || value.asString().empty()) fail(key, "must be a non-empty text");
    return value.asString();
  }

  std::string id(const char* key) const {
    std::string id = text(key, true);
    if (!snake_case(id)) fail(key, "\"" + id + "\" is not a snake_case ASCII id");
    return id;
  }

  int decimals() const {
    const Json::Value& value = entry_["decimals"];
    if (value.isNull()) return 0;
    // JsonCpp counts a real with no fraction as an int, so 2.0 passes as 2 while 2.5 fails. The
    // type test must come before asInt, which throws for a text.
    if (!value.isInt() || value.asInt() < 0 || value.asInt() > 6) {
      fail("decimals", "must be a whole number from 0 to 6");
    }
    return value.asInt();
  }

  double number(const char* key) const {
    const Json::Value& value = entry_[key];
    if (!value.isNumeric()) fail(key, "must be a number");
    return value.asDouble();
  }

  // {"TEXT": "id", ...}, in the order of their texts.
  std::vector<TextId> text_ids(const char* key) const {
    const Json::Value& value = entry_[key];
    std::vector<TextId> pairs;
    // Leaving the member out gives an empty list, which the profile takes to mean a numeric value
    // or a setpoint. An empty object is therefore refused below, since it would quietly turn a
    // state value or a switch into the other kind. JsonCpp keeps members sorted by name, which
    // gives the order of the texts.
    if (value.isNull()) return pairs;
    if (!value.isObject() || value.empty()) fail(key, "must be an object of texts and their ids");
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!it->isString() || !snake_case(it->asString())) {
        fail(std::string(key) + "." + it.name(), "must be a snake_case ASCII id");
      }
      pairs.emplace_back(it.name(), it->asString());
    }
    return pairs;
  }

  [[noreturn]] void fail(const std::string& key, const std::string& why) const {
    throw ConfigError(where_ + (key.empty() ? "" : "." + key) + ": " + why);
  }

 private:
  const Json::Value& entry_;
  std::string where_;
};

// Returns a reference into `document`, which must outlive its use. The document must already be
// known to be an object; parse_device_profile makes sure of that by building its top reader first.
const Json::Value& list(const Json::Value& document, const char* key, const std::string& source) {
  const Json::Value& value = document[key];
  if (!value.isArray() || value.empty()) {
    throw ConfigError(source + ": " + key + ": must be a list of at least one entry");
  }
  return value;
}

}  // namespace

const std::string* ProfileValue::state_id(std::string_view text) const {
  for (const TextId& state : states) {
    if (state.first == text) return &state.second;
  }
  return nullptr;
}

const ProfileValue* DeviceProfile::value_by_key(std::string_view key) const {
  return find_in(values, &ProfileValue::key, key);
}
const ProfileValue* DeviceProfile::value_by_id(std::string_view id) const {
  return find_in(values, &ProfileValue::id, id);
}
const ProfileAlarm* DeviceProfile::alarm_by_key(std::string_view key) const {
  return find_in(alarms, &ProfileAlarm::key, key);
}
const ProfileAlarm* DeviceProfile::alarm_by_id(std::string_view id) const {
  return find_in(alarms, &ProfileAlarm::id, id);
}
const ProfileCommand* DeviceProfile::command_by_id(std::string_view id) const {
  return find_in(commands, &ProfileCommand::id, id);
}

DeviceProfile parse_device_profile(const Json::Value& document, const std::string& source) {
  const std::string where = "device profile " + source;
  const EntryReader top(document, where);
  top.only({"type", "model", "values", "alarms", "commands"});
  DeviceProfile profile;
  profile.type = top.text("type", true);
  profile.model = top.text("model", true);

  std::set<std::string> ids;
  std::set<std::string> keys;
  // Values and alarms go through the same two sets, so an alarm cannot reuse a value's key or id.
  // Commands have a set of their own: a command may be called "power" although a value has that
  // id, but two commands may not.
  const auto unique = [&](std::set<std::string>& seen, const std::string& text,
                          const EntryReader& entry, const char* key) {
    if (!seen.insert(text).second) entry.fail(key, "\"" + text + "\" is given twice");
  };

  const Json::Value& values = list(document, "values", where);
  for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
    const EntryReader entry(values[i], where + ": values[" + std::to_string(i) + "]");
    entry.only({"key", "id", "name", "unit", "device_class", "state_class", "prom_unit", "decimals",
                "states"});
    ProfileValue value;
    value.key = entry.text("key", true);
    value.id = entry.id("id");
    value.name = entry.text("name", true);
    value.unit = entry.text("unit", false);
    value.device_class = entry.text("device_class", false);
    value.state_class = entry.text("state_class", false);
    value.prom_unit = entry.text("prom_unit", false);
    value.decimals = entry.decimals();
    value.states = entry.text_ids("states");
    unique(keys, value.key, entry, "key");
    unique(ids, value.id, entry, "id");
    profile.values.push_back(std::move(value));
  }

  const Json::Value& alarms = list(document, "alarms", where);
  for (Json::ArrayIndex i = 0; i < alarms.size(); ++i) {
    const EntryReader entry(alarms[i], where + ": alarms[" + std::to_string(i) + "]");
    entry.only({"key", "id", "name", "category"});
    ProfileAlarm alarm{entry.text("key", true), entry.id("id"), entry.text("name", true),
                       entry.text("category", true)};
    unique(keys, alarm.key, entry, "key");
    unique(ids, alarm.id, entry, "id");
    profile.alarms.push_back(std::move(alarm));
  }

  const Json::Value& commands = list(document, "commands", where);
  std::set<std::string> command_ids;
  for (Json::ArrayIndex i = 0; i < commands.size(); ++i) {
    const EntryReader entry(commands[i], where + ": commands[" + std::to_string(i) + "]");
    entry.only(
        {"id", "name", "value", "unit", "device_class", "min", "max", "decimals", "payloads"});
    ProfileCommand command;
    command.id = entry.id("id");
    command.name = entry.text("name", true);
    command.value = entry.text("value", true);
    // Looks only at the values read above, which is why the commands come last. An alarm's id does
    // not count here.
    if (profile.value_by_id(command.value) == nullptr) {
      entry.fail("value", "\"" + command.value + "\" is not the id of a value");
    }
    command.unit = entry.text("unit", false);
    command.device_class = entry.text("device_class", false);
    command.payloads = entry.text_ids("payloads");
    // The payloads must be read before this test, since is_switch() only asks whether there are
    // any. A switch keeps min and max at 0. A setpoint needs both, and equal limits are refused:
    // 18 to 18 fails, 18 to 28 passes.
    if (!command.is_switch()) {
      command.min = entry.number("min");
      command.max = entry.number("max");
      if (command.min >= command.max) entry.fail("max", "must be above min");
    }
    command.decimals = entry.decimals();
    unique(command_ids, command.id, entry, "id");
    profile.commands.push_back(std::move(command));
  }
  return profile;
}

DeviceProfile read_device_profile(const std::string& path) {
  return parse_device_profile(read_json_file(path, "device profile"), path);
}

// Swaps the plug-in's file name for the profile's: for type "kr40", "plugins/unit.so" gives
// "plugins/kr40.profile.json", and a bare "unit.so" gives "./kr40.profile.json". For "/unit.so"
// the part before the slash is empty, so the root is put back as "/".
std::string profile_path(const std::string& plugin_path, const std::string& type) {
  const std::size_t slash = plugin_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : plugin_path.substr(0, slash);
  return (dir.empty() ? "/" : dir + "/") + type + ".profile.json";
}

DeviceProfiles read_device_profiles(const std::string& plugin_path,
                                    const std::set<std::string>& types) {
  DeviceProfiles profiles;
  for (const std::string& type : types) {
    auto profile =
        std::make_shared<const DeviceProfile>(read_device_profile(profile_path(plugin_path, type)));
    // The file is found by its name, so the type written inside must agree with it; a profile
    // copied under another type's name is refused here instead of describing the wrong device.
    if (profile->type != type) {
      throw ConfigError("device profile " + profile_path(plugin_path, type) + ": type: \"" +
                        profile->type + "\", not \"" + type + "\"");
    }
    profiles.emplace(type, std::move(profile));
  }
  return profiles;
}
