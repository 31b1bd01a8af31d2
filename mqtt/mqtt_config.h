#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

// The "mqtt" section of a site configuration:
//   {"broker": "mqtt://127.0.0.1:1883", "client_id": "site-7", "topic_prefix": "kr40",
//    "username": "gw", "password_file": "mqtt.pass", "qos": 1, "commands": false,
//    "homeassistant": {"discovery_prefix": "homeassistant"}}
// with, for an mqtts:// broker, "ca_file", "cert_file" and "key_file".
struct MqttSettings {
  bool tls = false;
  std::string host;
  int port = 1883;
  std::string client_id;
  std::string topic_prefix = "kr40";
  std::string username;
  std::string password_file;  // resolved; the password itself is read when connecting
  int qos = 1;
  bool commands = false;
  bool raw_commands = false;  // register writes as they are, beside the named commands
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::size_t alarm_backlog = 10000;  // alarm events kept while the broker is away
  // "homeassistant": {"discovery_prefix": "homeassistant"}; empty: no discovery.
  std::string discovery_prefix;

  // "mqtts://broker.example:8883", for messages
  std::string broker() const;
};

// Checks the section; relative paths start at `base_dir`. Throws ConfigError
// naming the field. Files named are checked to be readable.
MqttSettings parse_mqtt_section(const Json::Value& section, const std::string& base_dir);

// The first line of the password file, without its line end. Throws
// ConfigError naming mqtt.password_file, never showing what the file holds.
std::string read_password(const std::string& path);
