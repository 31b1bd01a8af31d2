// Home Assistant discovery as an integrator meets it: vornhost and kr40-sim
// on loopback publish to a real broker (Debian's mosquitto); every config
// collected from the broker is checked, and its template rendered with Jinja2
// (Debian's python3-jinja2, the engine Home Assistant renders with) against
// the real values message.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/broker_process.h"
#include "tests/support/json_text.h"
#include "tests/support/mqtt_subscriber.h"

namespace {

using Message = TestSubscriber::Message;

// Written by hand instead of through write_site, which has no mqtt section. The client id "site-7"
// and the data id 5 come back in the discovery topics that the test takes apart and subscribes to,
// so they change together with those strings.
std::filesystem::path write_ha_site(const std::filesystem::path& dir, const std::string& link,
                                    const BrokerProcess& broker) {
  Json::Value site;
  site["plugin"] = kPlugin;
  Json::Value device = device_entry(5, link);
  device["interval_ms"] = 1500;
  site["devices"].append(device);
  Json::Value& mqtt = site["mqtt"];
  mqtt["broker"] = broker.url();
  mqtt["client_id"] = "site-7";
  mqtt["commands"] = true;
  mqtt["homeassistant"]["discovery_prefix"] = "homeassistant";
  const auto path = dir / "site.json";
  write_json(path, site);
  return path;
}

// Parses the payload at each call. A message without an "alarms" member counts as having none,
// since a null Json::Value iterates over nothing.
bool has_alarm(const Message& values, const std::string& id) {
  const Json::Value alarms = parse_json(values.payload)["alarms"];
  return std::any_of(alarms.begin(), alarms.end(),
                     [&](const Json::Value& alarm) { return alarm.asString() == id; });
}

TEST(HomeAssistant, EveryConfigIsCompleteAndItsTemplateGivesTheDevicesValue) {
  const auto dir = scratch_dir();
  SimProcess sim(kSim, {"--listen", "tcp:127.0.0.1:0"}, true);
  // The register at address a now reads 1000 + a, so a template that picks its neighbour's value
  // renders a different number.
  mark_registers(sim, "", 1000);
  ASSERT_EQ(sim.command("set input 49 1"), "ok");  // the filter is clogged
  // The broker comes first because the site needs its URL, and because locals are destroyed in
  // reverse order: the host goes before the broker it talks to.
  BrokerProcess broker(dir / "broker");
  Process host(kVornhost, {"run", "--config", write_ha_site(dir, sim.where(), broker).string()});

  // 58 sensors, 132 problem sensors, the power switch, two setpoint numbers.
  constexpr std::size_t kConfigs = 58 + 132 + 1 + 2;
  TestSubscriber subscriber(broker.port(), {"homeassistant/#", "kr40/5/values"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Counts messages, not different topics, so a config delivered twice counts twice here; the
  // exact number of topics is asserted after collecting. The values message must already list the
  // clogged filter, or the check of the problem sensors would have nothing that is ON.
  const auto ready = [&](const std::vector<Message>& all) {
    const std::size_t configs = static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [](const Message& m) { return m.topic.rfind("home", 0) == 0; }));
    return configs >= kConfigs && std::any_of(all.begin(), all.end(), [](const Message& m) {
             return m.topic == "kr40/5/values" && has_alarm(m, "filter_clogged");
           });
  };
  while (!subscriber.wait_for(ready, std::chrono::milliseconds(100))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << host.err();
    // The predicate never holds, so this is a bounded wait on the host's errors whose result does
    // not matter.
    host.wait_for_errors([](const std::string&) { return false; }, std::chrono::milliseconds(20));
  }

  // The renderer and the checks below both work from this one message; taking a later one for
  // either side would compare two different rounds.
  const Message values = subscriber.on("kr40/5/values").back();
  const Json::Value message = parse_json(values.payload);
  Json::Value collected;
  collected["values"] = values.payload;
  // The topic is the key, so a repeated config replaces the earlier one and the size counts
  // different topics. The equality then catches a config too many as well as one missing.
  for (const Message& m : subscriber.messages()) {
    if (m.topic.rfind("homeassistant/", 0) == 0) collected["configs"][m.topic] = m.payload;
  }
  ASSERT_EQ(collected["configs"].size(), kConfigs);
  write_json(dir / "collected.json", collected);
  const Ran rendered_run =
      run_to_end({PYTHON3_COMMAND}, {HA_RENDER_SCRIPT, (dir / "collected.json").string()});
  ASSERT_EQ(rendered_run.exit, 0) << rendered_run.err;
  const Json::Value rendered = parse_json(rendered_run.out);
  ASSERT_EQ(rendered.size(), kConfigs);

  std::size_t problems = 0;
  for (const std::string& topic : rendered.getMemberNames()) {
    SCOPED_TRACE(topic);
    // homeassistant/COMPONENT/site-7/5_ID/config
    const std::string component = topic.substr(14, topic.find('/', 14) - 14);
    // "/config" is 7 characters, so size - 8 is the last character of the object part and the
    // search back from there finds the slash before it. The object keeps its tail:
    // "5_power/config" has 14 characters, and 14 - 2 - 7 leaves the 5 of "power" for the id.
    const std::string object = topic.substr(topic.rfind('/', topic.size() - 8) + 1);
    ASSERT_EQ(object.rfind("5_", 0), 0U);
    const std::string id = object.substr(2, object.size() - 2 - 7);
    const std::string text = rendered[topic].asString();
    const Json::Value config = parse_json(collected["configs"][topic].asString());
    EXPECT_EQ(config["availability"][0]["topic"].asString(), "kr40/host/state");
    EXPECT_EQ(config["availability"][1]["topic"].asString(), "kr40/5/state");
    if (component == "sensor") {
      ASSERT_TRUE(message["values"].isMember(id));
      EXPECT_DOUBLE_EQ(std::stod(text), message["values"][id].asDouble());
    } else if (component == "binary_sensor") {
      EXPECT_EQ(config["device_class"].asString(), "problem");
      EXPECT_EQ(text, has_alarm(values, id) ? "ON" : "OFF");
      problems += text == "ON";
    } else if (component == "switch") {
      EXPECT_EQ(id, "power");
      EXPECT_EQ(config["command_topic"].asString(), "kr40/5/set/power");
      EXPECT_EQ(text, message["values"]["power"].asString() == "on" ? "ON" : "OFF");
    } else {
      ASSERT_EQ(component, "number");
      // A number's id differs from the name its present value has in the values message:
      // temperature_setpoint is shown as return_air_temperature_setpoint.
      const std::string shown = id == "temperature_setpoint" ? "return_air_temperature_setpoint"
                                                             : "return_air_humidity_setpoint";
      EXPECT_EQ(config["command_topic"].asString(), "kr40/5/set/" + id);
      EXPECT_DOUBLE_EQ(std::stod(text), message["values"][shown].asDouble());
    }
  }
  EXPECT_EQ(problems, 1U);  // the clogged filter
  // The configs stay with the broker for a Home Assistant that starts later.
  TestSubscriber later(broker.port(),
                       {"homeassistant/sensor/site-7/5_return_air_temperature/config"});
  ASSERT_TRUE(later.wait_for("homeassistant/sensor/site-7/5_return_air_temperature/config", 1));
  // A broker sets this flag on what it had kept before the subscription, while a live publication
  // reaches a standing subscriber without it. That is why a second subscriber is needed.
  EXPECT_TRUE(later.messages()[0].retained);
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0) << host.err();
}

}  // namespace
