#pragma once

#include <string>
#include <vector>

#include "core/device_profile.h"
#include "core/events.h"
#include "mqtt/mqtt_messages.h"

// Home Assistant's MQTT discovery for a site's devices: one Home Assistant
// device per unit, a sensor per number, a problem binary sensor per alarm
// input, and, with commands on, a switch for power and a number per setpoint
// (else a binary sensor for power). Every entity reads the device's retained
// values message and is available while both the host's and the device's
// state topics say "online".
struct DiscoveryConfig {
  std::string topic;    // DISCOVERY_PREFIX/COMPONENT/NODE/OBJECT/config
  std::string payload;  // the config, one line of JSON
};

struct DiscoverySite {
  std::string discovery_prefix;  // "homeassistant"
  std::string site;              // the host's client id: tells sites apart
  bool commands = false;
};

std::vector<DiscoveryConfig> discovery_configs(const DiscoverySite& site, const DeviceRef& device,
                                               const DeviceProfile& profile, const Topics& topics);

// The host's own retained record of a device's config topics, on
// PREFIX/DATA_ID/discovery: {"topics": [...]}. Reading it gives none for a
// payload that is not such a record.
std::string discovery_record(const std::vector<DiscoveryConfig>& configs);
std::vector<std::string> recorded_topics(const std::string& payload);

// A config topic this host publishes: under the discovery prefix, one of its
// components and this site's node. A record is cleared only of such topics,
// so that a forged one cannot clear what others keep.
bool own_config_topic(const DiscoverySite& site, const std::string& topic);
