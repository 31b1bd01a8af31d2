#include "mqtt/mqtt_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <mosquitto.h>

#include "core/config.h"
#include "core/journal.h"
#include "core/section_reader.h"

namespace {

struct Scheme {
  const char* prefix;
  bool tls;
  int default_port;
};
constexpr Scheme kSchemes[] = {
    {"mqtt://", false, 1883},
    {"mqtts://", true, 8883},
};

constexpr const char* kName = "mqtt";

std::string resolve(const std::string& base_dir, const std::string& path) {
  const std::filesystem::path p(path);
  return p.is_absolute() || base_dir.empty() ? path
                                             : (std::filesystem::path(base_dir) / p).string();
}

void parse_broker(const std::string& text, const std::string& field, MqttSettings& settings) {
  const Scheme* scheme = nullptr;
  for (const Scheme& s : kSchemes) {
    if (text.compare(0, std::strlen(s.prefix), s.prefix) == 0) scheme = &s;
  }
  if (scheme == nullptr) {
    throw ConfigError(field + ": " + quoted_input(text) +
                      " is neither mqtt://HOST:PORT nor mqtts://HOST:PORT");
  }
  settings.tls = scheme->tls;
  const std::string rest = text.substr(std::strlen(scheme->prefix));
  if (rest.find('@') != std::string::npos) {
    throw ConfigError(field +
                      ": no account in the address; use mqtt.username and mqtt.password_file");
  }
  if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos) {
    throw ConfigError(field + ": " + quoted_input(text) + " has a path; give HOST:PORT only");
  }
  std::string host = rest;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {  // [::1]:1883
    const auto close = rest.find(']');
    if (close == std::string::npos)
      throw ConfigError(field + ": " + quoted_input(text) + " lacks its ]");
    host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        throw ConfigError(field + ": " + quoted_input(text) + " has text after its ]");
      port = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty())
      throw ConfigError(field + ": " + quoted_input(text) + " has no port after its colon");
  }
  if (host.empty()) throw ConfigError(field + ": " + quoted_input(text) + " names no host");
  settings.host = host;
  settings.port = scheme->default_port;
  if (!port.empty()) {
    const bool digits =
        port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    const int number = digits ? std::stoi(port) : 0;
    if (number < 1 || number > 65535) {
      throw ConfigError(field + ": " + quoted_input(text) + " has no port from 1 to 65535");
    }
    settings.port = number;
  }
}

void check_readable(const std::string& path, const std::string& field) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(field + ": cannot read " + path + ": " + std::strerror(errno));
}

// Levels of UTF-8 text joined by "/", none empty, no wildcard, not "$".
void check_prefix(const std::string& prefix, const std::string& field) {
  if (mosquitto_pub_topic_check(prefix.c_str()) != MOSQ_ERR_SUCCESS ||
      prefix.find('\0') != std::string::npos || prefix.front() == '/' || prefix.back() == '/' ||
      prefix.find("//") != std::string::npos || prefix[0] == '$' ||
      mosquitto_validate_utf8(prefix.data(), static_cast<int>(prefix.size())) != MOSQ_ERR_SUCCESS) {
    throw ConfigError(field + ": " + quoted_input(prefix) +
                      " is not a topic prefix: levels of UTF-8 text joined by /, none empty, "
                      "no + or #, not starting with $");
  }
}

std::string default_client_id() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "vornhost";
  return std::string("vornhost-") + name;
}

}  // namespace

std::string MqttSettings::broker() const {
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

MqttSettings parse_mqtt_section(const Json::Value& section, const std::string& base_dir) {
  const SectionReader reader(section, kName);
  if (reader.has("password")) {
    throw ConfigError(reader.field("password") +
                      ": not taken here; put the password in a file that only this host reads "
                      "and name it in mqtt.password_file");
  }
  reader.only({"broker", "client_id", "topic_prefix", "username", "password_file", "qos",
               "commands", "raw_commands", "ca_file", "cert_file", "key_file", "alarm_backlog",
               "homeassistant"});
  MqttSettings settings;
  const auto broker = reader.text("broker");
  if (!broker) throw ConfigError(reader.field("broker") + ": missing");
  parse_broker(*broker, reader.field("broker"), settings);

  settings.client_id = reader.text("client_id").value_or(default_client_id());
  if (settings.client_id.size() > 128 ||
      mosquitto_validate_utf8(settings.client_id.data(),
                              static_cast<int>(settings.client_id.size())) != MOSQ_ERR_SUCCESS) {
    throw ConfigError(reader.field("client_id") + ": must be UTF-8 text of at most 128 bytes");
  }

  settings.topic_prefix = reader.text("topic_prefix").value_or(settings.topic_prefix);
  check_prefix(settings.topic_prefix, reader.field("topic_prefix"));
  if (reader.has("homeassistant")) {
    const SectionReader discovery(section["homeassistant"], reader.field("homeassistant"));
    discovery.only({"discovery_prefix"});
    settings.discovery_prefix = discovery.text("discovery_prefix").value_or("homeassistant");
    check_prefix(settings.discovery_prefix, discovery.field("discovery_prefix"));
  }

  settings.username = reader.text("username").value_or("");
  if (const auto file = reader.text("password_file")) {
    if (settings.username.empty()) {
      throw ConfigError(reader.field("password_file") + ": needs mqtt.username");
    }
    settings.password_file = resolve(base_dir, *file);
    read_password(settings.password_file);  // fails at start, not at the first connection
    struct stat status {};
    if (stat(settings.password_file.c_str(), &status) == 0 && (status.st_mode & 077) != 0) {
      log_line(Priority::warning, "mqtt: warning: " + settings.password_file +
                                      " can be read by other users; make it readable by this "
                                      "host's user only");
    }
  }

  settings.qos = static_cast<int>(reader.choice("qos", {0, 1, 2}).value_or(settings.qos));
  settings.commands = reader.flag("commands").value_or(false);
  settings.raw_commands = reader.flag("raw_commands").value_or(false);
  if (settings.raw_commands && !settings.commands) {
    throw ConfigError(reader.field("raw_commands") + ": needs mqtt.commands true");
  }
  settings.alarm_backlog =
      static_cast<std::size_t>(reader.integer("alarm_backlog", 1, 1000000)
                                   .value_or(static_cast<long long>(settings.alarm_backlog)));

  struct TlsFile {
    const char* key;
    std::string MqttSettings::*path;
  };
  constexpr TlsFile kTlsFiles[] = {
      {"ca_file", &MqttSettings::ca_file},
      {"cert_file", &MqttSettings::cert_file},
      {"key_file", &MqttSettings::key_file},
  };
  for (const TlsFile& file : kTlsFiles) {
    const auto path = reader.text(file.key);
    if (!path) continue;
    if (!settings.tls) {
      throw ConfigError(reader.field(file.key) + ": only an mqtts:// broker takes TLS files");
    }
    settings.*file.path = resolve(base_dir, *path);
    check_readable(settings.*file.path, reader.field(file.key));
  }
  if (settings.cert_file.empty() != settings.key_file.empty()) {
    throw ConfigError(reader.field(settings.cert_file.empty() ? "cert_file" : "key_file") +
                      ": a client certificate needs its key, and a key its certificate");
  }
  return settings;
}

std::string read_password(const std::string& path) {
  const std::string field = std::string(kName) + ".password_file";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(field + ": cannot read " + path + ": " + std::strerror(errno));
  std::string password;
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty())
    throw ConfigError(field + ": " + path + " holds no password on its first line");
  if (password.size() > 65535)
    throw ConfigError(field + ": the password in " + path + " is too long");
  return password;
}
