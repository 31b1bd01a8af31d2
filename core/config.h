#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/install_paths.h"
#include "host/serial_device.h"

// A configuration that cannot be used: the message names the field.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Input echoed in a message, in double quotes: cut, at a character's start,
// to a length a reader takes in (80 bytes and "…").
std::string quoted_input(const std::string& text);

// Where a device's unit is reached: "rtu:DEVICE" or "tcp:HOST:PORT".
struct LinkSpec {
  enum class Kind { rtu, tcp };
  Kind kind = Kind::tcp;
  std::string device;  // rtu
  std::string host;    // tcp
  std::string port;    // tcp

  std::string text() const;
};

// Throws std::invalid_argument with the reason.
LinkSpec parse_link(const std::string& text);

// The line a link reaches, the same however it is spelt: a serial port by its
// real path ("rtu:/dev/ttyUSB0" for a link to /dev/serial/by-id/...), a TCP
// unit by the lowest of the addresses its host resolves to
// ("tcp:127.0.0.1:502" for tcp:localhost:502). A path that is not there or a
// host that does not resolve stays as written.
std::string line_of(const LinkSpec& link);

struct SerialSettings {
  std::optional<int> baud;  // unset: the speed the device asks for
  EnumParity parity = PARITY_NONE;
  int data_bits = 8;
  int stop_bits = 1;

  bool operator==(const SerialSettings& other) const;
};

// What the host needs to know of a type of device beyond the plug-in.
struct DeviceTypeInfo {
  const char* name;
  std::size_t record_size;  // of its history records
};
// The type's entry, or null for a type this host does not know.
const DeviceTypeInfo* find_device_type(const std::string& name);

// Names a device field in messages: "devices[1].slave", or "--slave".
using FieldNamer = std::function<std::string(const std::string& key)>;

struct DeviceSpec {
  std::string type;
  unsigned data_id = 0;
  LinkSpec link;
  SerialSettings serial;
  std::chrono::milliseconds timeout{1000};
  int slave = 1;
  int address_offset = 0;
  std::chrono::milliseconds interval{5000};
  Json::Value settings{Json::objectValue};
  std::string given_label;  // the site's free text for it ("CRAC-1 hall A"), "" when none
  std::string line;         // line_of(link): devices on one line share its bus
  std::string name;         // how messages name the entry: "devices[0]"
  FieldNamer field;         // how messages name one of its fields

  std::string label() const;  // how messages name the device
  // The same device on the same line with the same settings: a reload keeps
  // it polling as it is.
  bool same_as(const DeviceSpec& other) const;
};

struct SiteConfig {
  std::string plugin;  // as given, or the devices' type's in the plug-in directory
  std::vector<DeviceSpec> devices;
  std::string base_dir;  // where the configuration's relative paths start
  // The members that set up the program's sinks, by name, as written; only
  // those named in `sink_sections` are taken.
  Json::Value sections{Json::objectValue};
};

// A device's "label": free text of at most this many characters, none of
// them a control character.
constexpr std::size_t kMaxLabel = 64;
// The entry's label, "" when it has none. Throws ConfigError.
std::string parse_label(const Json::Value& entry, const FieldNamer& field);

// Reads one device entry; relative paths are taken from `base_dir`. Throws
// ConfigError.
DeviceSpec parse_device(const Json::Value& entry, const FieldNamer& field,
                        const std::string& base_dir);

// Reads and checks a whole site configuration; `sink_sections` are the
// further top-level members the program takes (each checked by its sink).
// Without a "plugin" the devices' type's plug-in in `plugin_dir` is taken.
// Throws ConfigError.
SiteConfig parse_site(const Json::Value& root, const std::string& base_dir,
                      const std::vector<std::string>& sink_sections = {},
                      const std::string& plugin_dir = install_paths().plugin_dir);
SiteConfig load_site(const std::string& path, const std::vector<std::string>& sink_sections = {},
                     const std::string& plugin_dir = install_paths().plugin_dir);

// A member that is there and not null; otherwise null.
const Json::Value* given_member(const Json::Value& object, const char* key);
// A member's non-empty text; "" when it is not given and not `required`.
// Throws ConfigError naming the field.
std::string read_text(const Json::Value& object, const char* key, const FieldNamer& field,
                      bool required);
// A member's whole number within min..max, when given. Throws ConfigError
// naming the field.
std::optional<long long> read_integer(const Json::Value& object, const char* key, long long min,
                                      long long max, const FieldNamer& field);

// Reads a JSON document from a file. Throws ConfigError naming `what`.
Json::Value read_json_file(const std::string& path, const std::string& what);
