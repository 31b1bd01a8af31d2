/*
 * Turns a site's JSON configuration into a SiteConfig, stopping at the first faulty setting with a
 * ConfigError that names it. load_site reads the file and parse_site refuses nulls, sets the sink
 * sections apart and hands each device entry to parse_device. Each parsed device is then compared
 * with the earlier ones, because devices on one line have to agree on how it is used. The null
 * check has to come first: the readers of single settings take null for a setting left out.
 * Parsing also reaches outside the text, since it resolves device paths and host names and may
 * read further settings files.
 */
#include "core/config.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>

#include "common/json_input.h"

namespace {

// parse_device refuses a type without a row here and lists these names in the refusal.
constexpr DeviceTypeInfo kDeviceTypes[] = {
    {"kr40", 368},
};

// A second test after the range in parse_serial: 10000 lies within 1 to 4000000 but is refused
// because it is not listed.
constexpr int kBaudRates[] = {1200,  2400,   4800,   9600,   19200, 38400,
                              57600, 115200, 230400, 460800, 921600};

struct ParityName {
  const char* text;
  EnumParity parity;
};
// Matched exactly, so a lower-case "n" is refused.
constexpr ParityName kParities[] = {
    {"N", PARITY_NONE},
    {"E", PARITY_EVEN},
    {"O", PARITY_ODD},
};

// Compared with what is left once the sink sections are taken out. A new setting has to be listed
// here as well as read, or refuse_unknown_keys turns it away.
const char* const kSiteKeys[] = {"plugin", "devices"};
const char* const kDeviceKeys[] = {"type",           "data_id", "link",  "serial",
                                   "timeout_ms",     "slave",   "label", "interval_ms",
                                   "address_offset", "settings"};

// Members of configurations written for earlier versions, refused with what
// took their place.
constexpr const char* kHistoryReplaced =
    ": replaced by \"history_db\", one database of every device's records (\"history.db\" "
    "beside the configuration unless set); remove it";
const char* const kReplacedSiteKeys[] = {"history_dir"};
const char* const kReplacedDeviceKeys[] = {"history"};
const char* const kSerialKeys[] = {"baud", "parity", "data_bits", "stop_bits"};

// Has to run before refuse_unknown_keys: a replaced key is in no list of known keys and would get
// the plain refusal, without the hint at what took its place.
template <std::size_t N>
void refuse_replaced_keys(const Json::Value& object, const char* const (&replaced)[N],
                          const FieldNamer& field) {
  for (const char* key : replaced) {
    if (object.isMember(key)) throw ConfigError(field(key) + kHistoryReplaced);
  }
}

// Catches misspelt settings: "intervall_ms" would otherwise be ignored and the default interval
// used unnoticed.
template <std::size_t N>
void refuse_unknown_keys(const Json::Value& object, const char* const (&known)[N],
                         const FieldNamer& field) {
  for (const std::string& key : object.getMemberNames()) {
    if (std::find(std::begin(known), std::end(known), key) == std::end(known)) {
      throw ConfigError(field(key) + ": not a setting this host knows");
    }
  }
}

// Joins "/etc/site" and "kr.json" to "/etc/site/kr.json". An absolute path, or any path when
// base_dir is empty, comes back unchanged.
std::string resolve(const std::string& base_dir, const std::string& path) {
  const std::filesystem::path p(path);
  return p.is_absolute() || base_dir.empty() ? path
                                             : (std::filesystem::path(base_dir) / p).string();
}

// Settings left out keep the defaults of SerialSettings. The namer wraps the device's own, so
// messages read like "devices[0].serial.baud".
SerialSettings parse_serial(const Json::Value& serial, const FieldNamer& device_field) {
  const FieldNamer field = [&](const std::string& key) { return device_field("serial." + key); };
  if (!serial.isObject()) throw ConfigError(device_field("serial") + ": must be an object");
  refuse_unknown_keys(serial, kSerialKeys, field);
  SerialSettings settings;
  if (const auto baud = read_integer(serial, "baud", 1, 4000000, field)) {
    if (std::find(std::begin(kBaudRates), std::end(kBaudRates), *baud) == std::end(kBaudRates)) {
      throw ConfigError(field("baud") + ": " + std::to_string(*baud) +
                        " is not a standard line speed");
    }
    settings.baud = static_cast<int>(*baud);
  }
  const std::string parity = read_text(serial, "parity", field, false);
  // Empty can only mean left out, as read_text refuses an empty text that was given.
  if (!parity.empty()) {
    const auto* row = std::find_if(std::begin(kParities), std::end(kParities),
                                   [&](const ParityName& p) { return parity == p.text; });
    if (row == std::end(kParities)) throw ConfigError(field("parity") + ": must be N, E or O");
    settings.parity = row->parity;
  }
  settings.data_bits =
      static_cast<int>(read_integer(serial, "data_bits", 5, 8, field).value_or(settings.data_bits));
  settings.stop_bits =
      static_cast<int>(read_integer(serial, "stop_bits", 1, 2, field).value_or(settings.stop_bits));
  return settings;
}

// A setting written as null would be taken as left out, its default silently
// in force; it is refused naming the setting. The devices' own settings are
// the plug-in's to judge.
void refuse_nulls(const Json::Value& value, const std::string& name, bool in_device) {
  if (value.isNull()) {
    throw ConfigError(name + ": null is not a value; give one, or leave the setting out");
  }
  if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      // Only the top-level list is named exactly "devices"; one inside a section would be
      // "mqtt.devices". The flag therefore marks the device entries alone, and it is dropped again
      // one level down.
      refuse_nulls(value[i], name + "[" + std::to_string(i) + "]", name == "devices");
    }
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (in_device && it.name() == "settings") continue;
      // The root's name is empty, so its members get no leading dot: "devices", then "devices[0]",
      // then "devices[0].link".
      refuse_nulls(*it, name.empty() ? it.name() : name + "." + it.name(), false);
    }
  }
}

}  // namespace

// Looks the key up without adding it. The pointer leads into the object and holds only while that
// object lives unchanged. The value passed in must be a JSON object.
const Json::Value* given_member(const Json::Value& object, const char* key) {
  const Json::Value* value = object.find(key, key + std::strlen(key));
  return value != nullptr && !value->isNull() ? value : nullptr;
}

// Returns an empty text only for an optional setting that was left out, so callers can test
// empty() for that.
std::string read_text(const Json::Value& object, const char* key, const FieldNamer& field,
                      bool required) {
  const Json::Value* value = given_member(object, key);
  if (value == nullptr) {
    if (required) throw ConfigError(field(key) + ": missing");
    return {};
  }
  if (!value->isString() || value->asString().empty()) {
    throw ConfigError(field(key) + ": must be a non-empty text");
  }
  return value->asString();
}

// Both bounds are allowed values. An absent setting gives nullopt, not a number, so that callers
// can apply a default and 0 stays a real value.
std::optional<long long> read_integer(const Json::Value& object, const char* key, long long min,
                                      long long max, const FieldNamer& field) {
  const Json::Value* value = given_member(object, key);
  if (value == nullptr) return std::nullopt;
  const auto out_of_range = [&] {
    return ConfigError(field(key) + ": must be from " + std::to_string(min) + " to " +
                       std::to_string(max));
  };
  if (!value->isInt64()) {
    // 9223372036854775808 is whole but fits only the unsigned type, so it is reported as out of
    // range and not as a fraction.
    if (value->isUInt64()) throw out_of_range();
    throw ConfigError(field(key) + ": must be a whole number");
  }
  const long long number = value->asInt64();
  if (number < min || number > max) throw out_of_range();
  return number;
}

std::string LinkSpec::text() const {
  return kind == Kind::rtu ? "rtu:" + device : "tcp:" + host + ":" + port;
}

// The first colon ends the scheme and the last one begins the port, so a host may hold colons
// itself: "tcp:::1:502" gives host "::1" and port "502". Text without a colon leaves rest empty
// and ends at the last refusal.
LinkSpec parse_link(const std::string& text) {
  const auto colon = text.find(':');
  const std::string scheme = text.substr(0, colon);
  const std::string rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  LinkSpec link;
  if (scheme == "rtu" && !rest.empty()) {
    link.kind = LinkSpec::Kind::rtu;
    link.device = rest;
    return link;
  }
  const auto port_colon = rest.rfind(':');
  // A colon at position 0 means an empty host, as in "tcp::502", and falls through to the general
  // refusal.
  if (scheme == "tcp" && port_colon != std::string::npos && port_colon > 0) {
    link.host = rest.substr(0, port_colon);
    link.port = rest.substr(port_colon + 1);
    // Digits only, because stoi would also take a sign or leading blanks; five at most, so it
    // cannot overflow. "99999" passes here and fails the range below.
    const bool digits = !link.port.empty() && link.port.size() <= 5 &&
                        link.port.find_first_not_of("0123456789") == std::string::npos;
    if (digits && std::stoi(link.port) >= 1 && std::stoi(link.port) <= 65535) return link;
    throw std::invalid_argument(quoted_input(text) + " has no port from 1 to 65535");
  }
  throw std::invalid_argument(quoted_input(text) + " is neither rtu:DEVICE nor tcp:HOST:PORT");
}

// Gives two spellings of one line the same text, so that parse_site can compare them: symbolic
// links to a serial device are followed and host names become addresses. Where that fails, as for
// a device not present, the link as written stands in. A tcp link may wait here for a name lookup.
std::string line_of(const LinkSpec& link) {
  if (link.kind == LinkSpec::Kind::rtu) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(link.device, error);
    return error ? link.text() : "rtu:" + real.string();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(link.host.c_str(), link.port.c_str(), &hints, &found) != 0) return link.text();
  std::vector<std::string> addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char host[NI_MAXHOST];
    if (getnameinfo(at->ai_addr, at->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      // The brackets keep the colons of an IPv6 address apart from the one before the port.
      addresses.emplace_back(at->ai_family == AF_INET6 ? "[" + std::string(host) + "]" : host);
    }
  }
  // Freed before either return below, as the addresses have been copied out.
  freeaddrinfo(found);
  if (addresses.empty()) return link.text();
  return "tcp:" + *std::min_element(addresses.begin(), addresses.end()) + ":" +
         std::to_string(std::stoi(link.port));
}

// Name and label are left out, so a device that was only renamed or moved in the list still counts
// as the same. Both link and line are compared: a host name may stay while its address changes.
bool DeviceSpec::same_as(const DeviceSpec& other) const {
  return type == other.type && data_id == other.data_id && link.text() == other.link.text() &&
         line == other.line && serial == other.serial && timeout == other.timeout &&
         slave == other.slave && address_offset == other.address_offset &&
         interval == other.interval && settings == other.settings;
}

// parse_site relies on this to find devices that disagree about a shared line, so a setting added
// to the struct has to be compared here too.
bool SerialSettings::operator==(const SerialSettings& other) const {
  return baud == other.baud && parity == other.parity && data_bits == other.data_bits &&
         stop_bits == other.stop_bits;
}

// The pointer leads into the constant table and stays valid for the whole run; an unknown name
// gives nullptr.
const DeviceTypeInfo* find_device_type(const std::string& name) {
  for (const DeviceTypeInfo& type : kDeviceTypes) {
    if (name == type.name) return &type;
  }
  return nullptr;
}

std::string DeviceSpec::label() const {
  const std::string id = "device " + std::to_string(data_id);
  return given_label.empty() ? id : id + " \"" + given_label + "\"";
}

// A label left out gives an empty text, while one written as "" is refused, so an empty result has
// one meaning.
std::string parse_label(const Json::Value& entry, const FieldNamer& field) {
  const Json::Value* value = given_member(entry, "label");
  if (value == nullptr) return {};
  if (!value->isString()) throw ConfigError(field("label") + ": must be a text");
  const std::string text = value->asString();
  // Counted in characters, not bytes: a label in Chinese gets its full length.
  std::size_t characters = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      throw ConfigError(field("label") + ": holds a control character");
    }
    // Continuation bytes are not counted: "é" is the bytes C3 A9 and counts once.
    if ((byte & 0xC0) != 0x80) ++characters;
  }
  if (characters == 0 || characters > kMaxLabel) {
    throw ConfigError(field("label") + ": must be 1 to " + std::to_string(kMaxLabel) +
                      " characters");
  }
  return text;
}

// Callers then have one exception type to handle. For a device's settings file, `what` is the
// setting's name, so the message gives both the setting and the file.
Json::Value read_json_file(const std::string& path, const std::string& what) {
  try {
    return read_json_input(path, what);
  } catch (const JsonInputError& e) {
    throw ConfigError(e.what());
  }
}

DeviceSpec parse_device(const Json::Value& entry, const FieldNamer& field,
                        const std::string& base_dir) {
  DeviceSpec spec;
  // Kept beyond this call, so whatever the namer captures has to live as long as the spec does.
  spec.field = field;
  refuse_replaced_keys(entry, kReplacedDeviceKeys, field);
  refuse_unknown_keys(entry, kDeviceKeys, field);
  spec.type = read_text(entry, "type", field, true);
  if (find_device_type(spec.type) == nullptr) {
    std::string known;
    for (const DeviceTypeInfo& type : kDeviceTypes)
      known += (known.empty() ? "" : ", ") + std::string(type.name);
    throw ConfigError(field("type") + ": " + quoted_input(spec.type) +
                      " is not a type this host knows (" + known + ")");
  }
  const auto data_id = read_integer(entry, "data_id", 0, 0xFFFFFFFFLL, field);
  // Absence is tested on the optional, since 0 is a valid data_id. The range above fits 32 bits,
  // so the cast loses nothing where unsigned has that width.
  if (!data_id) throw ConfigError(field("data_id") + ": missing");
  spec.data_id = static_cast<unsigned>(*data_id);
  spec.given_label = parse_label(entry, field);
  try {
    spec.link = parse_link(read_text(entry, "link", field, true));
  } catch (const std::invalid_argument& e) {
    // parse_link knows only the text it was given, so the setting's name is put in front here.
    throw ConfigError(field("link") + ": " + e.what());
  }
  spec.line = line_of(spec.link);
  if (const Json::Value* serial = given_member(entry, "serial")) {
    if (spec.link.kind != LinkSpec::Kind::rtu) {
      throw ConfigError(field("serial") + ": only an rtu link has serial settings");
    }
    spec.serial = parse_serial(*serial, field);
  }
  // The fresh spec already holds the defaults, so each value_or falls back on the member being
  // set.
  spec.timeout = std::chrono::milliseconds(
      read_integer(entry, "timeout_ms", 10, 60000, field).value_or(spec.timeout.count()));
  spec.slave = static_cast<int>(read_integer(entry, "slave", 1, 247, field).value_or(spec.slave));
  spec.interval = std::chrono::milliseconds(
      read_integer(entry, "interval_ms", 100, 86400000, field).value_or(spec.interval.count()));
  spec.address_offset = static_cast<int>(
      read_integer(entry, "address_offset", -1, 1, field).value_or(spec.address_offset));
  if (const Json::Value* settings = given_member(entry, "settings")) {
    if (settings->isString()) {
      // A text is the path of a file, taken relative to the configuration's directory and read at
      // once. The object test below then covers both forms, so a file holding a list is refused as
      // well.
      spec.settings = read_json_file(resolve(base_dir, settings->asString()), field("settings"));
    } else {
      spec.settings = *settings;
    }
    if (!spec.settings.isObject()) {
      throw ConfigError(field("settings") + ": must be an object, or the path of a JSON file");
    }
  }
  return spec;
}

SiteConfig parse_site(const Json::Value& root, const std::string& base_dir,
                      const std::vector<std::string>& sink_sections,
                      const std::string& plugin_dir) {
  if (!root.isObject()) throw ConfigError("configuration: must be a JSON object");
  refuse_nulls(root, "", false);
  const FieldNamer top = [](const std::string& key) { return key; };
  SiteConfig site;
  site.base_dir = base_dir;
  Json::Value core(Json::objectValue);
  for (const std::string& key : root.getMemberNames()) {
    // Sink sections are copied as they stand, with only nulls refused so far; the key checks below
    // see the rest.
    const bool sink =
        std::find(sink_sections.begin(), sink_sections.end(), key) != sink_sections.end();
    (sink ? site.sections : core)[key] = root[key];
  }
  refuse_replaced_keys(core, kReplacedSiteKeys, top);
  refuse_unknown_keys(core, kSiteKeys, top);
  const std::string plugin = read_text(root, "plugin", top, false);
  const Json::Value* devices = given_member(root, "devices");
  if (devices == nullptr) throw ConfigError("devices: missing");
  if (!devices->isArray() || devices->empty()) {
    throw ConfigError("devices: must be a list of at least one device");
  }
  for (Json::ArrayIndex i = 0; i < devices->size(); ++i) {
    const std::string name = "devices[" + std::to_string(i) + "]";
    const Json::Value& entry = (*devices)[i];
    if (!entry.isObject()) throw ConfigError(name + ": must be an object");
    // The namer outlives this turn of the loop inside spec.field, so it holds its own copy of
    // name; a reference would dangle.
    DeviceSpec spec = parse_device(
        entry, [name](const std::string& key) { return name + "." + key; }, base_dir);
    spec.name = name;
    // Comparing with the earlier devices only still covers each pair once. A data_id must be
    // unique in the whole site; slave, serial settings and timeout matter only between devices on
    // the same line.
    for (const DeviceSpec& earlier : site.devices) {
      const auto taken = [&](const std::string& key, const std::string& what) {
        return ConfigError(name + "." + key + ": " + what + " is already " + earlier.name + "'s");
      };
      if (earlier.data_id == spec.data_id) throw taken("data_id", std::to_string(spec.data_id));
      // Two devices on different lines may therefore both be slave 1.
      if (earlier.line != spec.line) continue;
      const std::string shared = ", which shares " + spec.link.text();
      if (earlier.slave == spec.slave) {
        // When two spellings lead to one line, the message adds the resolved line, as the clash
        // cannot be seen from the links themselves.
        const bool spelt_alike = earlier.link.text() == spec.link.text();
        throw ConfigError(
            name + ".slave: " + std::to_string(spec.slave) + " is already " + earlier.name +
            "'s on " + earlier.link.text() +
            (spelt_alike ? ""
                         : ", the line " + spec.link.text() + " reaches too (" + spec.line + ")"));
      }
      // Two tcp devices pass this, as both still hold the default serial settings.
      if (!(earlier.serial == spec.serial)) {
        throw ConfigError(name + ".serial: differs from " + earlier.name + shared);
      }
      if (earlier.timeout != spec.timeout) {
        throw ConfigError(name + ".timeout_ms: differs from " + earlier.name + shared);
      }
    }
    site.devices.push_back(std::move(spec));
  }
  // The list was checked not to be empty, so front() exists. With no "plugin" given, the first
  // device's type alone decides the one plug-in for the site.
  site.plugin = plugin.empty() ? plugin_for_type(plugin_dir, site.devices.front().type)
                               : resolve(base_dir, plugin);
  return site;
}

// "/etc/site/main.json" gives the base "/etc/site". A bare "main.json" gives an empty one, which
// leaves relative paths to the working directory.
SiteConfig load_site(const std::string& path, const std::vector<std::string>& sink_sections,
                     const std::string& plugin_dir) {
  const Json::Value root = read_json_file(path, "configuration");
  return parse_site(root, std::filesystem::path(path).parent_path().string(), sink_sections,
                    plugin_dir);
}

std::string quoted_input(const std::string& text) {
  constexpr std::size_t kShown = 80;
  if (text.size() <= kShown) return "\"" + text + "\"";
  // If a three-byte character fills bytes 79 to 81, byte 80 is a continuation byte, so the cut
  // moves back to 79 and the whole character is left out. The length shown afterwards is that of
  // the full text.
  std::size_t cut = kShown;
  // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + text.substr(0, cut) + "…\" (" + std::to_string(text.size()) + " bytes)";
}
