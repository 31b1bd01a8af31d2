/*
 * Builds the Home Assistant discovery configs for one device from the shipped profile and checks
 * how many there are per component, what their JSON says and how their topics are formed. Two
 * parts need no profile: telling a site's own config topics from others, and the record that lists
 * published topics and is read back. Each test makes its own site, so prefix, site name and
 * command switch can vary while device and profile are shared.
 */
#include "mqtt/ha_discovery.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/json_text.h"

namespace {

const DeviceRef kUnit{5, "kr40", "tcp:127.0.0.1:1502", 1, "device 5"};

const DeviceProfile& shipped() {
  static const DeviceProfile profile = read_device_profile(KR40_PROFILE_PATH);
  return profile;
}

// Counts by the second topic level, so the prefix must be a single level. In
// homeassistant/sensor/site-7/5_x/config the first slash is at 13 and the next at 20, and the six
// characters from 14 give sensor.
std::map<std::string, int> components(const std::vector<DiscoveryConfig>& configs) {
  std::map<std::string, int> count;
  for (const DiscoveryConfig& config : configs) {
    const std::size_t start = config.topic.find('/') + 1;
    ++count[config.topic.substr(start, config.topic.find('/', start) - start)];
  }
  return count;
}

TEST(Discovery, OneEntityPerValueAlarmAndCommandAsCommandsAllow) {
  const Topics topics("kr40");
  // With commands on there are 58 + 132 + 1 + 2 = 193 entities. With commands off the switch turns
  // into one more binary_sensor and the two numbers go, which leaves 191.
  const struct {
    bool commands;
    std::map<std::string, int> expected;
  } cases[] = {
      {true, {{"sensor", 58}, {"binary_sensor", 132}, {"switch", 1}, {"number", 2}}},
      {false, {{"sensor", 58}, {"binary_sensor", 133}}},  // power read-only
  };
  for (const auto& c : cases) {
    const DiscoverySite site{"homeassistant", "site-7", c.commands};
    const std::vector<DiscoveryConfig> configs = discovery_configs(site, kUnit, shipped(), topics);
    EXPECT_EQ(components(configs), c.expected) << c.commands;
    // insert().second is false for a value already held, so two entities that share a topic or a
    // unique_id fail by name.
    std::set<std::string> topics_seen, unique_ids;
    for (const DiscoveryConfig& config : configs) {
      EXPECT_TRUE(own_config_topic(site, config.topic)) << config.topic;
      EXPECT_TRUE(topics_seen.insert(config.topic).second) << config.topic;
      const Json::Value entity = parse_json(config.payload);
      EXPECT_TRUE(unique_ids.insert(entity["unique_id"].asString()).second) << config.topic;
      EXPECT_EQ(entity["device"]["identifiers"][0].asString(), "vornhost_site-7_5");
      EXPECT_EQ(entity["device"]["name"].asString(), "KR40 5");
      EXPECT_EQ(entity["state_topic"].asString(), "kr40/5/values");
      EXPECT_EQ(entity["availability_mode"].asString(), "all");
      // Can fail only in the case with commands off, where no entity may offer a topic to write
      // to.
      EXPECT_FALSE(entity.isMember("command_topic") && !c.commands) << config.topic;
    }
  }
}

TEST(Discovery, SensorsCarryUnitsAndClassesAndNumbersTheInterlock) {
  const DiscoverySite site{"homeassistant", "site-7", true};
  std::map<std::string, Json::Value> by_topic;
  for (const DiscoveryConfig& config : discovery_configs(site, kUnit, shipped(), Topics("kr40"))) {
    by_topic[config.topic] = parse_json(config.payload);
  }
  // at() throws on an absent topic, so a renamed entity fails here instead of being read as an
  // empty one.
  const Json::Value& temperature =
      by_topic.at("homeassistant/sensor/site-7/5_return_air_temperature/config");
  EXPECT_EQ(temperature["unit_of_measurement"].asString(), "°C");
  EXPECT_EQ(temperature["device_class"].asString(), "temperature");
  EXPECT_EQ(temperature["state_class"].asString(), "measurement");
  EXPECT_EQ(temperature["suggested_display_precision"].asInt(), 1);
  const Json::Value& energy =
      by_topic.at("homeassistant/sensor/site-7/5_total_active_energy/config");
  EXPECT_EQ(energy["state_class"].asString(), "total_increasing");
  EXPECT_FALSE(by_topic.at("homeassistant/sensor/site-7/5_software_version/config")
                   .isMember("unit_of_measurement"));
  const Json::Value& setpoint =
      by_topic.at("homeassistant/number/site-7/5_humidity_setpoint/config");
  EXPECT_EQ(setpoint["command_topic"].asString(), "kr40/5/set/humidity_setpoint");
  EXPECT_EQ(setpoint["min"].asDouble(), 0);
  EXPECT_EQ(setpoint["max"].asDouble(), 100);
  EXPECT_DOUBLE_EQ(setpoint["step"].asDouble(), 0.1);
}

TEST(Discovery, ASiteNameIsMadeATopicLevel) {
  const DiscoverySite site{"ha", "site 7/north+", false};
  const std::vector<DiscoveryConfig> configs =
      discovery_configs(site, kUnit, shipped(), Topics("kr40"));
  // The blank, the slash and the plus each become an underscore. A slash left in would add a
  // level, and a plus is not allowed in a topic that is published to.
  EXPECT_EQ(configs.front().topic, "ha/sensor/site_7_north_/5_software_version/config");
}

TEST(Discovery, OnlyItsOwnConfigTopicsAreEverCleared) {
  const DiscoverySite site{"homeassistant", "site-7", true};
  // Ownership goes by prefix, component, site and number of levels, not by the devices in use.
  // Device 12 is therefore accepted though no test device has that id, as configs of a removed
  // device must still be recognised.
  const struct {
    const char* topic;
    bool own;
  } cases[] = {
      {"homeassistant/sensor/site-7/5_x/config", true},
      {"homeassistant/number/site-7/12_y/config", true},
      {"homeassistant/sensor/site-8/5_x/config", false},    // another site's
      {"homeassistant/light/site-7/5_x/config", false},     // a component never published
      {"homeassistant/sensor/site-7/5_x/y/config", false},  // a level too many
      {"homeassistant/sensor/site-7//config", false},
      {"other/sensor/site-7/5_x/config", false},
      {"kr40/5/state", false},
  };
  for (const auto& c : cases) EXPECT_EQ(own_config_topic(site, c.topic), c.own) << c.topic;
}

TEST(Discovery, ARecordListsTheTopicsAndReadsBack) {
  const std::vector<DiscoveryConfig> configs = {{"a/b/c/d/config", "{}"}, {"e/f/g/h/config", "{}"}};
  EXPECT_THAT(recorded_topics(discovery_record(configs)),
              ::testing::ElementsAre("a/b/c/d/config", "e/f/g/h/config"));
  // Each entry must give an empty list and no exception, also where a valid object is followed by
  // more text. The last one needs its explicit length: the object takes 17 bytes, then come a NUL
  // and two braces, 20 in all, and without the count the string would end at the NUL.
  const std::string hostile[] = {"",
                                 "not json",
                                 "[]",
                                 R"({"topics": "a"})",
                                 R"({"other": []})",
                                 std::string(5000, '['),
                                 R"({"topics": ["a"]} // more)",
                                 std::string("{\"topics\": [\"a\"]}\0{}", 20)};
  for (const std::string& junk : hostile) {
    std::vector<std::string> topics;
    EXPECT_NO_THROW(topics = recorded_topics(junk)) << junk;
    EXPECT_TRUE(topics.empty()) << junk;
  }
  // Entries that are not text, or are empty, are skipped one by one and the rest of the list is
  // kept.
  EXPECT_THAT(recorded_topics(R"({"topics": ["a", 3, ""]})"), ::testing::ElementsAre("a"));
}

}  // namespace
