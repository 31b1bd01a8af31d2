// The MQTT sink against a real broker (Debian's mosquitto, started by the
// test), fed with events as the run's core would feed it.

#include "mqtt/mqtt_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/round_values.h"
#include "tests/support/broker_process.h"
#include "tests/support/fake_site.h"
#include "tests/support/json_text.h"
#include "tests/support/mqtt_subscriber.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Message = TestSubscriber::Message;

std::filesystem::path scratch() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const auto dir = std::filesystem::path(::testing::TempDir()) / "mqtt_sink" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

const DeviceRef kFirst{5, "kr40", "tcp:127.0.0.1:1502", 1, "device 5"};
const DeviceRef kSecond{6, "kr40", "tcp:127.0.0.1:1502", 2, "device 6"};

MqttSettings settings_for(int port, const std::string& prefix = "site-7/kr40") {
  MqttSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.client_id = "vornhost-test";
  settings.topic_prefix = prefix;
  return settings;
}

const DeviceProfiles& profiles() {
  static const DeviceProfiles shipped{
      {"kr40", std::make_shared<const DeviceProfile>(read_device_profile(KR40_PROFILE_PATH))}};
  return shipped;
}

const DeviceProfile* kr40_profile() {
  return profiles().at("kr40").get();
}

std::shared_ptr<MqttSink> start_sink(const MqttSettings& settings, FakeSite& site) {
  auto sink = std::make_shared<MqttSink>(settings, "", site.refs(), profiles(), site);
  sink->start();
  return sink;
}

double reading(const MqttSink& sink, const std::string& name) {
  std::vector<CounterReading> readings;
  sink.read_counters(readings);
  for (const CounterReading& r : readings) {
    if (r.name == name) return r.value;
  }
  ADD_FAILURE() << "no reading " << name;
  return -1;
}

// Waits, within a bound, until the reading is `value` (or more, with
// `at_least`): the broker's acknowledgements may come after a subscriber
// has the messages.
bool eventually(const MqttSink& sink, const std::string& name, double value, bool at_least = true) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (at_least ? reading(sink, name) < value : reading(sink, name) != value) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Json::Value snapshot_with(double temperature) {
  Json::Value snapshot;
  snapshot["回风温度当前值"] = temperature;
  snapshot["开关机"] = "开机";
  snapshot["火警故障"] = "正常";
  snapshot["AlertArray"]["火警故障"] = false;
  return snapshot;
}

// A round of `snapshot` as the core hands it, its values named by the kr40 profile.
RoundEvent round_of(const DeviceRef& device, const Json::Value& snapshot, const std::string& time,
                    std::time_t seconds = 1767319445) {
  static const auto profile =
      std::make_shared<const DeviceProfile>(read_device_profile(KR40_PROFILE_PATH));
  const RoundTime at{seconds, time};
  return RoundEvent{device,
                    at,
                    nullptr,
                    0,
                    std::chrono::milliseconds(20),
                    std::make_shared<const RoundValues>(take_round_values(profile, at, snapshot))};
}

AlarmEvent alarm_of(const DeviceRef& device, bool begin, const std::string& code,
                    const std::string& time = "2026-01-02 03:04:05",
                    std::time_t seconds = 1767319445) {
  return AlarmEvent{device, begin, code, "精密空调", "火警故障", RoundTime{seconds, time}};
}

std::vector<std::string> payloads(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.payload);
  return out;
}

TEST(MqttSink, TheDeviceAndItsActiveAlarmsAreRetainedAndAcknowledgementsAreEvents) {
  const auto dir = scratch();
  BrokerProcess broker(dir / "broker");
  DeviceRef labelled = kFirst;
  labelled.given_label = "CRAC-1 hall A";
  FakeSite site({labelled, kSecond});
  const RoundTime since{1767323045, "2026-01-02 03:04:05"};
  const ActiveAlarm fire{"601230A04001", "精密空调",  "火警故障", {"fire_alarm", "Fire alarm"},
                         since,          std::nullopt};
  site.set_alarms(5, AlarmSet{true, since, {fire}});
  TestSubscriber live(broker.port(), {"site-7/kr40/#"});
  auto sink = start_sink(settings_for(broker.port()), site);

  ASSERT_TRUE(live.wait_for("site-7/kr40/5/profile", 1));
  ASSERT_TRUE(live.wait_for("site-7/kr40/5/alarms/active", 1));
  const Json::Value device = parse_json(live.on("site-7/kr40/5/profile")[0].payload);
  EXPECT_EQ(device["label"].asString(), "CRAC-1 hall A");
  EXPECT_EQ(device["type"].asString(), "kr40");
  Json::Value active = parse_json(live.on("site-7/kr40/5/alarms/active")[0].payload);
  EXPECT_TRUE(active["known"].asBool());
  ASSERT_EQ(active["alarms"].size(), 1U);
  EXPECT_EQ(active["alarms"][0]["english"].asString(), "Fire alarm");

  // Offline: the same alarms, now unknown, as of the last round.
  site.set_alarms(5, AlarmSet{false, since, {fire}});
  sink->on_state(StateEvent{labelled, DeviceState::offline, "time-out"});
  ASSERT_TRUE(live.wait_for("site-7/kr40/5/alarms/active", 2));
  active = parse_json(live.on("site-7/kr40/5/alarms/active")[1].payload);
  EXPECT_FALSE(active["known"].asBool());
  EXPECT_EQ(active["as_of"].asString(), iso8601_local(since.seconds));
  EXPECT_EQ(active["alarms"].size(), 1U);

  ActiveAlarm acknowledged = fire;
  acknowledged.ack = AlarmAck{RoundTime{0, "2026-01-02 03:05:00"}, "shift-a"};
  site.set_alarms(5, AlarmSet{false, since, {acknowledged}});
  sink->on_alarm_ack(AlarmAckEvent{labelled, acknowledged});
  ASSERT_TRUE(live.wait_for("site-7/kr40/5/alarms", 1));
  const Json::Value event = parse_json(live.on("site-7/kr40/5/alarms")[0].payload);
  EXPECT_EQ(event["event"].asString(), "acknowledged");
  EXPECT_EQ(event["by"].asString(), "shift-a");

  // A subscriber that comes later is told the device and its last alarm set.
  TestSubscriber later(broker.port(), {"site-7/kr40/5/alarms/active", "site-7/kr40/5/profile"});
  ASSERT_TRUE(later.wait_for("site-7/kr40/5/alarms/active", 1));
  ASSERT_TRUE(later.wait_for("site-7/kr40/5/profile", 1));
  const Message kept = later.on("site-7/kr40/5/alarms/active")[0];
  EXPECT_TRUE(kept.retained);
  EXPECT_TRUE(parse_json(kept.payload)["alarms"][0]["acknowledged"].asBool());
  EXPECT_FALSE(parse_json(kept.payload)["known"].asBool());
}

TEST(MqttSink, StatesValuesAndAlarmsReachASubscriber) {
  const auto dir = scratch();
  BrokerProcess broker(dir / "broker");
  FakeSite site({kFirst, kSecond});
  TestSubscriber live(broker.port(), {"site-7/kr40/#"});
  auto sink = start_sink(settings_for(broker.port()), site);

  ASSERT_TRUE(live.wait_for("site-7/kr40/host/state", 1));
  ASSERT_TRUE(live.wait_for("site-7/kr40/6/state", 1));
  EXPECT_EQ(live.on("site-7/kr40/host/state")[0].payload, "online");
  EXPECT_EQ(live.on("site-7/kr40/5/state")[0].payload, "waiting");

  sink->on_state(StateEvent{kFirst, DeviceState::online, ""});
  const Json::Value snapshot = snapshot_with(23.100000381469727);
  sink->on_round(round_of(kFirst, snapshot, "2026-01-02 03:04:05"));
  sink->on_alarm(alarm_of(kFirst, true, "601230A04001"));
  sink->on_alarm(alarm_of(kFirst, false, "601230A04001", "2026-01-02 03:04:06", 1767319446));

  ASSERT_TRUE(live.wait_for("site-7/kr40/5/alarms", 2));
  ASSERT_TRUE(live.wait_for("site-7/kr40/5/values", 1));
  ASSERT_TRUE(live.wait_for("site-7/kr40/5/state", 2));
  EXPECT_EQ(live.on("site-7/kr40/5/state")[1].payload, "online");

  const Json::Value values = parse_json(live.on("site-7/kr40/5/values")[0].payload);
  EXPECT_EQ(values["data_id"].asUInt(), 5U);
  EXPECT_EQ(values["ts"].asInt64(), 1767319445);
  EXPECT_EQ(values["time"].asString(), iso8601_local(1767319445));
  EXPECT_EQ(values["values"]["return_air_temperature"].asDouble(), 23.1);
  EXPECT_EQ(values["values"]["power"].asString(), "on");
  EXPECT_TRUE(values["alarms"].isArray());
  EXPECT_TRUE(values["alarms"].empty());
  EXPECT_FALSE(values["values"].isMember("回风温度当前值"));

  const auto alarms = live.on("site-7/kr40/5/alarms");
  EXPECT_EQ(parse_json(alarms[0].payload)["event"].asString(), "begin");
  EXPECT_EQ(parse_json(alarms[1].payload)["event"].asString(), "end");
  EXPECT_EQ(parse_json(alarms[1].payload)["ts"].asInt64(), 1767319446);
  EXPECT_EQ(parse_json(alarms[1].payload)["id"].asString(), "fire_alarm");
  EXPECT_TRUE(live.on("site-7/kr40/6/values").empty());

  // States, profiles and the last values are retained: a subscriber that
  // comes later is told them at once. (The host's state is one of PREFIX/+/state.)
  TestSubscriber later(broker.port(),
                       {"site-7/kr40/+/state", "site-7/kr40/+/profile", "site-7/kr40/+/values"});
  ASSERT_TRUE(later.wait_for([](const std::vector<Message>& all) { return all.size() >= 6; }));
  for (const Message& m : later.messages()) EXPECT_TRUE(m.retained) << m.topic;
  EXPECT_EQ(later.on("site-7/kr40/5/state").at(0).payload, "online");
  EXPECT_EQ(later.on("site-7/kr40/6/state").at(0).payload, "waiting");
  EXPECT_EQ(later.on("site-7/kr40/host/state").at(0).payload, "online");
  EXPECT_EQ(later.on("site-7/kr40/5/values").at(0).payload,
            live.on("site-7/kr40/5/values")[0].payload);
  const Json::Value profile = parse_json(later.on("site-7/kr40/6/profile").at(0).payload);
  EXPECT_EQ(profile["data_id"].asUInt(), 6U);
  EXPECT_EQ(profile["values"]["return_air_temperature"]["unit"].asString(), "°C");
  EXPECT_EQ(profile["alarms"]["fire_alarm"]["name"].asString(), "Fire alarm");

  EXPECT_EQ(reading(*sink, "mqtt_connected"), 1);
  // Host, two devices with their profiles, the device's new state, its
  // values, two alarm events.
  EXPECT_TRUE(eventually(*sink, "mqtt_messages_published_total", 9));
  EXPECT_EQ(reading(*sink, "mqtt_messages_failed_total"), 0);

  // Stopping says "offline" for every device, then for the host, retained.
  sink.reset();
  ASSERT_TRUE(later.wait_for("site-7/kr40/host/state", 2));
  const std::vector<Message> told = later.messages();
  const auto offline_at = [&](const std::string& topic) {
    for (std::size_t i = 0; i < told.size(); ++i) {
      if (told[i].topic == topic && told[i].payload == "offline") return i;
    }
    return told.size();
  };
  ASSERT_LT(offline_at("site-7/kr40/host/state"), told.size());
  EXPECT_LT(offline_at("site-7/kr40/5/state"), offline_at("site-7/kr40/host/state"));
  EXPECT_LT(offline_at("site-7/kr40/6/state"), offline_at("site-7/kr40/host/state"));
  TestSubscriber after(broker.port(), {"site-7/kr40/+/state"});
  ASSERT_TRUE(after.wait_for([](const std::vector<Message>& all) { return all.size() >= 3; }));
  for (const Message& m : after.messages()) EXPECT_EQ(m.payload, "offline") << m.topic;
}

// A site's descriptions are put a device at a time as the broker takes them,
// not all at once: each still arrives once, and values wait for all of them.
TEST(MqttSink, EveryDeviceIsDescribedOnceBeforeAnyValuesGoOut) {
  const auto dir = scratch();
  BrokerProcess broker(dir / "broker");
  MqttSettings settings = settings_for(broker.port(), "kr40");
  settings.discovery_prefix = "homeassistant";
  std::vector<DeviceRef> devices;
  for (unsigned id = 11; id <= 18; ++id) {
    devices.push_back({id, "kr40", "tcp:127.0.0.1:1502", static_cast<int>(id), "device"});
  }
  FakeSite site(devices);
  TestSubscriber live(broker.port(), {"homeassistant/#", "kr40/#"});
  constexpr std::size_t kConfigs = 58 + 132 + 1;  // sensors, problems, the power state
  static_assert(8 * (kConfigs + 2) > MqttSink::kStatesAhead, "more than one batch");
  auto sink = start_sink(settings, site);
  sink->on_round(round_of(devices.back(), snapshot_with(23.1), "2026-01-02 03:04:05"));
  ASSERT_TRUE(live.wait_for("kr40/18/values", 1));
  const std::vector<Message> told = live.messages();
  std::size_t configs = 0;
  std::size_t last_description = 0;
  std::size_t values_at = told.size();
  std::map<std::string, int> descriptions;  // profile and discovery record topics
  for (std::size_t i = 0; i < told.size(); ++i) {
    const std::string& topic = told[i].topic;
    const bool config = topic.rfind("homeassistant/", 0) == 0;
    const bool record =
        topic.size() > 10 && topic.compare(topic.size() - 10, 10, "/discovery") == 0;
    const bool profile = topic.size() > 8 && topic.compare(topic.size() - 8, 8, "/profile") == 0;
    if (config) ++configs;
    if (record || profile) ++descriptions[topic];
    if (config || record || profile) last_description = i;
    if (topic == "kr40/18/values" && values_at == told.size()) values_at = i;
  }
  EXPECT_EQ(configs, devices.size() * kConfigs);
  EXPECT_EQ(descriptions.size(), 2 * devices.size());
  for (const auto& [topic, times] : descriptions) EXPECT_EQ(times, 1) << topic;
  EXPECT_GT(values_at, last_description);
}

TEST(MqttSink, AlarmEventsRaisedWhileTheBrokerIsAwayAllArriveInOrder) {
  const auto dir = scratch();
  BrokerProcess broker(dir / "broker");
  FakeSite site({kFirst});
  // A session the broker keeps over its restart, so that nothing published
  // after it comes back can pass the subscriber by.
  TestSubscriber watcher(broker.port(), {"kr40/5/alarms"}, "watcher");
  auto sink = start_sink(settings_for(broker.port(), "kr40"), site);
  sink->on_alarm(alarm_of(kFirst, true, "first"));
  ASSERT_TRUE(watcher.wait_for("kr40/5/alarms", 1));

  broker.stop();
  ASSERT_TRUE(eventually(*sink, "mqtt_connected", 0, false));
  std::vector<std::string> expected{alarm_payload(alarm_of(kFirst, true, "first"), kr40_profile())};
  for (int i = 0; i < 40; ++i) {
    const AlarmEvent event = alarm_of(kFirst, i % 2 == 0, "code" + std::to_string(i / 2));
    sink->on_alarm(event);
    expected.push_back(alarm_payload(event, kr40_profile()));
  }
  EXPECT_EQ(reading(*sink, "mqtt_alarm_events_waiting"), 40);
  broker.start();

  ASSERT_TRUE(watcher.wait_for("kr40/5/alarms", expected.size()))
      << watcher.on("kr40/5/alarms").size();
  EXPECT_EQ(payloads(watcher.on("kr40/5/alarms")), expected);
  EXPECT_TRUE(eventually(*sink, "mqtt_alarm_events_waiting", 0, false));
  EXPECT_EQ(reading(*sink, "mqtt_alarm_events_dropped_total"), 0);
}

TEST(MqttSink, ABoundedStoreKeepsTheNewestAlarmEventsAndCountsTheRest) {
  const auto dir = scratch();
  BrokerProcess broker(dir / "broker");
  FakeSite site({kFirst});
  TestSubscriber watcher(broker.port(), {"kr40/5/#"}, "watcher");
  MqttSettings settings = settings_for(broker.port(), "kr40");
  settings.alarm_backlog = 5;
  auto sink = start_sink(settings, site);
  ASSERT_TRUE(watcher.wait_for("kr40/5/state", 1));

  broker.stop();
  ASSERT_TRUE(eventually(*sink, "mqtt_connected", 0, false));
  std::vector<std::string> all;
  for (int i = 0; i < 8; ++i) {
    const AlarmEvent event = alarm_of(kFirst, true, "code" + std::to_string(i));
    sink->on_alarm(event);
    all.push_back(alarm_payload(event, kr40_profile()));
  }
  // Values are never stored: the newest round replaces one not yet sent.
  const Json::Value older = snapshot_with(20), newer = snapshot_with(21);
  sink->on_round(round_of(kFirst, older, "2026-01-02 03:04:05", 1767319445));
  sink->on_round(round_of(kFirst, newer, "2026-01-02 03:04:06", 1767319446));
  EXPECT_EQ(reading(*sink, "mqtt_alarm_events_dropped_total"), 3);
  EXPECT_EQ(reading(*sink, "mqtt_alarm_events_waiting"), 5);
  EXPECT_EQ(reading(*sink, "mqtt_values_replaced_total"), 1);
  broker.start();

  ASSERT_TRUE(watcher.wait_for("kr40/5/alarms", 5));
  ASSERT_TRUE(watcher.wait_for("kr40/5/values", 1));
  EXPECT_EQ(payloads(watcher.on("kr40/5/alarms")),
            std::vector<std::string>(all.begin() + 3, all.end()));
  // Only the newer went out (the watcher may have it twice: live, and retained
  // when it subscribes again to the broker that came back).
  for (const Message& values : watcher.on("kr40/5/values")) {
    const Json::Value message = parse_json(values.payload);
    EXPECT_EQ(message["ts"].asInt64(), 1767319446);
    EXPECT_EQ(message["values"]["return_air_temperature"].asDouble(), 21);
  }
}

// A request on the device's command topic, and its answer.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = std::make_unique<BrokerProcess>(scratch() / "broker");
    client_ = std::make_unique<TestSubscriber>(
        broker_->port(), std::vector<std::string>{"kr40/+/command/result", "kr40/host/state"});
    MqttSettings settings = settings_for(broker_->port(), "kr40");
    settings.commands = commands_on();
    sink_ = start_sink(settings, site_);
    ASSERT_TRUE(client_->wait_for("kr40/host/state", 1));
  }
  virtual bool commands_on() const { return true; }

  Json::Value ask(const std::string& payload, unsigned data_id = 5, bool retain = false) {
    const std::string topic = "kr40/" + std::to_string(data_id) + "/command";
    const std::size_t before = client_->on(topic + "/result").size();
    client_->publish(topic, payload, retain);
    if (!client_->wait_for(topic + "/result", before + 1)) return Json::Value("no answer");
    return parse_json(client_->on(topic + "/result")[before].payload);
  }

  // A plain request on PREFIX/DATA_ID/set/COMMAND, and its answer.
  Json::Value set(const std::string& command, const std::string& payload, unsigned data_id = 5) {
    const std::string result = "kr40/" + std::to_string(data_id) + "/command/result";
    const std::size_t before = client_->on(result).size();
    client_->publish("kr40/" + std::to_string(data_id) + "/set/" + command, payload);
    if (!client_->wait_for(result, before + 1)) return Json::Value("no answer");
    return parse_json(client_->on(result)[before].payload);
  }

  FakeSite site_{{kFirst, kSecond}};
  std::unique_ptr<BrokerProcess> broker_;
  std::unique_ptr<TestSubscriber> client_;
  std::shared_ptr<MqttSink> sink_;
};

TEST_F(Commands, ARequestRunsOnItsDeviceAndTheOutcomeComesBack) {
  const Json::Value result = ask(R"({"id":"42","command":"temperature","value":24})");
  EXPECT_EQ(result["id"].asString(), "42");
  EXPECT_EQ(result["result"].asInt(), 1);
  EXPECT_EQ(result["reason"].asString(), "confirmed by the unit");
  const auto commands = site_.commands();
  ASSERT_EQ(commands.size(), 1U);
  EXPECT_EQ(commands[0].data_id, 5U);
  EXPECT_EQ(commands[0].source, "mqtt");
  EXPECT_EQ(commands[0].words, "temperature 24");
  EXPECT_EQ(commands[0].request.code, parse_control({"temperature", "24"}).code);
  EXPECT_EQ(commands[0].request.payload, parse_control({"temperature", "24"}).payload);

  site_.answer_with({3, true, "the unit's answer does not confirm the command"});
  const Json::Value refused = ask(R"({"id":7,"command":"off"})", 6);
  EXPECT_EQ(refused["id"].asInt(), 7);
  EXPECT_EQ(refused["result"].asInt(), 3);
  EXPECT_EQ(refused["reason"].asString(), "the unit's answer does not confirm the command");
  EXPECT_EQ(site_.commands().at(1).data_id, 6U);
}

struct Refusal {
  const char* what;
  const char* payload;
  unsigned data_id;
  const char* reason;
};

void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.what;
}

class CommandsRefused : public Commands, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CommandsRefused, AnswerMinusOneAndSendNothing) {
  const Json::Value result = ask(GetParam().payload, GetParam().data_id);
  EXPECT_EQ(result["result"].asInt(), -1) << result.toStyledString();
  EXPECT_THAT(result["reason"].asString(), HasSubstr(GetParam().reason));
  EXPECT_TRUE(site_.commands().empty());
  EXPECT_EQ(reading(*sink_, "mqtt_command_requests_refused_total"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandsRefused,
    ::testing::Values(Refusal{"not_json", "temperature 24", 5, "not JSON"},
                      Refusal{"unknown_command", R"({"id":"1","command":"reboot"})", 5,
                              "command: \"reboot\" is not one of"},
                      Refusal{"value_out_of_register",
                              R"({"id":"1","command":"temperature","value":70000})", 5,
                              "temperature: 70000 °C is outside the interlock"},
                      Refusal{"unknown_device", R"({"id":"1","command":"on"})", 9,
                              "no device of this site has the data id in kr40/9/command"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST_F(Commands, ARetainedRequestIsNeverRunNeitherWhileConnectedNorOnReconnecting) {
  // Published retained while the host listens: refused, with the request's id.
  const Json::Value live = ask(R"({"id":"1","command":"on"})", 5, true);
  EXPECT_EQ(live["result"].asInt(), -1);
  EXPECT_EQ(live["id"].asString(), "1");
  EXPECT_THAT(live["reason"].asString(), HasSubstr("a retained request is not run"));
  // The broker keeps it and hands it to the next connection as retained.
  sink_.reset();
  MqttSettings settings = settings_for(broker_->port(), "kr40");
  settings.commands = true;
  sink_ = start_sink(settings, site_);
  ASSERT_TRUE(client_->wait_for("kr40/5/command/result", 2));
  const Json::Value again = parse_json(client_->on("kr40/5/command/result")[1].payload);
  EXPECT_EQ(again["result"].asInt(), -1);
  EXPECT_EQ(again["id"].asString(), "1");
  EXPECT_THAT(again["reason"].asString(), HasSubstr("a retained request is not run"));
  EXPECT_TRUE(site_.commands().empty());
}

TEST_F(Commands, ClearingARetainedRequestIsNotAnswered) {
  client_->publish("kr40/5/command", R"({"id":"1","command":"on"})", true);
  ASSERT_TRUE(client_->wait_for("kr40/5/command/result", 1));
  client_->publish("kr40/5/command", "", true);
  client_->publish("kr40/5/set/power", "", true);
  // A live request after the clearing ones: its answer is the next one.
  EXPECT_EQ(ask(R"({"id":"2","command":"off"})")["id"].asString(), "2");
  EXPECT_EQ(client_->on("kr40/5/command/result").size(), 2U);
  EXPECT_EQ(reading(*sink_, "mqtt_command_requests_total"), 2);
}

TEST_F(Commands, PlainRequestsRunAsTheCommandLinesWords) {
  const struct {
    const char* command;
    const char* payload;
    const char* words;
  } cases[] = {
      {"power", "ON", "on"},
      {"power", "OFF", "off"},
      {"temperature_setpoint", "24.5", "temperature 24.5"},
      {"temperature_setpoint", "+24", "temperature +24"},
      {"humidity_setpoint", "-0", "humidity -0"},
  };
  for (const auto& c : cases) {
    const std::size_t before = site_.commands().size();
    const Json::Value result = set(c.command, c.payload);
    EXPECT_EQ(result["result"].asInt(), 1) << c.command << " " << c.payload;
    EXPECT_TRUE(result["id"].isNull());
    ASSERT_EQ(site_.commands().size(), before + 1) << c.command << " " << c.payload;
    EXPECT_EQ(site_.commands().back().words, c.words);
  }
  // 24.5 °C is 245 tenths in the temperature setpoint's register.
  EXPECT_EQ(site_.commands()[2].request.payload, parse_control({"temperature", "24.5"}).payload);
  EXPECT_EQ(site_.commands()[2].request.code, 206);
}

TEST_F(Commands, PlainRequestsOutsideTheirFormAreRefused) {
  const struct {
    const char* command;
    const char* payload;
    const char* reason;
  } cases[] = {
      {"power", "on", "set/power: takes \"OFF\" or \"ON\""},
      {"power", "", "set/power: takes"},
      {"temperature_setpoint", "50.1", "outside the interlock of 0 to 50 °C"},
      {"humidity_setpoint", "100.5", "outside the interlock of 0 to 100 %"},
      {"temperature_setpoint", "24.55", "not a number with at most one decimal"},
      {"temperature_setpoint", "{\"value\":24}", "not a number with at most one decimal"},
      {"fan_speed", "3", "set/fan_speed: the device has no such command"},
  };
  for (const auto& c : cases) {
    const Json::Value result = set(c.command, c.payload);
    EXPECT_EQ(result["result"].asInt(), -1) << c.command << " " << c.payload;
    EXPECT_THAT(result["reason"].asString(), HasSubstr(c.reason)) << c.command << " " << c.payload;
  }
  EXPECT_THAT(set("power", "ON", 9)["reason"].asString(),
              HasSubstr("no device of this site has the data id in kr40/9/set/power"));
  EXPECT_TRUE(site_.commands().empty());
}

class CommandsOff : public Commands {
 protected:
  bool commands_on() const override { return false; }
};

TEST_F(CommandsOff, RequestsAreNotEvenHeard) {
  TestSubscriber values(broker_->port(), {"kr40/5/values"});
  client_->publish("kr40/5/command", R"({"id":"1","command":"on"})");
  // The request went to the broker before this round's values did.
  const Json::Value snapshot = snapshot_with(20);
  sink_->on_round(round_of(kFirst, snapshot, "2026-01-02 03:04:05"));
  ASSERT_TRUE(values.wait_for("kr40/5/values", 1));
  EXPECT_TRUE(site_.commands().empty());
  EXPECT_TRUE(client_->on("kr40/5/command/result").empty());
  EXPECT_EQ(reading(*sink_, "mqtt_command_requests_total"), 0);
}

TEST(MqttSink, ConnectsWithABrokerAccountAndIsRefusedWithAWrongPassword) {
  const auto dir = scratch();
  std::filesystem::create_directories(dir / "broker");
  const std::string passwd = (dir / "broker" / "passwd").string();
  ASSERT_EQ(std::system(("/usr/bin/mosquitto_passwd -c -b " + passwd + " gw right-one").c_str()),
            0);
  BrokerProcess broker(dir / "broker", {"password_file " + passwd});
  FakeSite site({kFirst});
  MqttSettings settings = settings_for(broker.port(), "kr40");
  settings.username = "gw";
  settings.client_id = "wrong";
  auto wrong = std::make_shared<MqttSink>(settings, "wrong-one", site.refs(), profiles(), site);
  wrong->start();
  settings.client_id = "right";
  auto right = std::make_shared<MqttSink>(settings, "right-one", site.refs(), profiles(), site);
  right->start();
  ASSERT_TRUE(eventually(*right, "mqtt_connected", 1));
  // The wrong one tried first, and was refused.
  EXPECT_EQ(reading(*wrong, "mqtt_connected"), 0);
}

// Discovery configs of a device no longer configured, and of entities no
// longer offered, are cleared at the next start; the rest stay.
TEST(MqttSink, AtStartDiscoveryConfigsOfWhatIsGoneAreCleared) {
  const auto dir = scratch();
  BrokerProcess broker(dir / "broker");
  MqttSettings settings = settings_for(broker.port(), "kr40");
  settings.discovery_prefix = "homeassistant";
  settings.commands = true;
  const auto count_on = [](const std::vector<Message>& all, const std::string& head, bool empty) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Message& m) {
      return m.topic.rfind(head, 0) == 0 && m.payload.empty() == empty;
    }));
  };
  constexpr std::size_t kWithCommands = 58 + 132 + 1 + 2;
  {
    FakeSite site({kFirst, kSecond});
    TestSubscriber first(broker.port(), {"homeassistant/#", "kr40/+/discovery"});
    auto sink = start_sink(settings, site);
    ASSERT_TRUE(first.wait_for([&](const std::vector<Message>& all) {
      return count_on(all, "homeassistant/", false) == 2 * kWithCommands &&
             count_on(all, "kr40/", false) == 2;
    }));
  }
  // Device 6 is gone and commands are off: its configs, its record, and the
  // switch and numbers of device 5 are cleared.
  settings.commands = false;
  FakeSite site({kFirst});
  TestSubscriber second(broker.port(), {"homeassistant/#", "kr40/+/discovery"});
  ASSERT_TRUE(second.wait_for([&](const std::vector<Message>& all) {
    return count_on(all, "homeassistant/", false) == 2 * kWithCommands;  // retained, as they were
  }));
  auto sink = start_sink(settings, site);
  ASSERT_TRUE(second.wait_for([&](const std::vector<Message>& all) {
    return count_on(all, "homeassistant/", true) == kWithCommands + 3 &&
           count_on(all, "kr40/6/discovery", true) == 1;
  }));
  std::set<std::string> cleared;
  for (const Message& m : second.messages()) {
    if (m.payload.empty()) cleared.insert(m.topic);
  }
  EXPECT_EQ(cleared.count("homeassistant/switch/vornhost-test/5_power/config"), 1U);
  EXPECT_EQ(cleared.count("homeassistant/number/vornhost-test/5_temperature_setpoint/config"), 1U);
  EXPECT_EQ(cleared.count("homeassistant/sensor/vornhost-test/6_return_air_temperature/config"),
            1U);
  EXPECT_EQ(cleared.count("homeassistant/sensor/vornhost-test/5_return_air_temperature/config"),
            0U);

  // What stays with the broker: device 5's configs of now, power read-only.
  constexpr std::size_t kWithoutCommands = 58 + 133;
  TestSubscriber later(broker.port(), {"homeassistant/#"});
  ASSERT_TRUE(later.wait_for([&](const std::vector<Message>& all) {
    return count_on(all, "homeassistant/", false) >= kWithoutCommands;
  }));
  for (const Message& m : later.messages()) {
    EXPECT_NE(m.topic.find("/vornhost-test/5_"), std::string::npos) << m.topic;
    EXPECT_NE(m.topic.rfind("homeassistant/switch/", 0), 0U) << m.topic;
    EXPECT_NE(m.topic.rfind("homeassistant/number/", 0), 0U) << m.topic;
  }
  EXPECT_EQ(later.on("homeassistant/binary_sensor/vornhost-test/5_power/config").size(), 1U);
}

// A certificate authority of the test's own, with a key and certificate
// signed by it for `name` ("127.0.0.1" for the broker, a client's name).
struct Authority {
  std::filesystem::path dir;

  std::string run(const std::string& command) const {
    return "cd " + dir.string() + " && /usr/bin/openssl " + command + " >>openssl.log 2>&1";
  }
  void make() const {
    std::filesystem::create_directories(dir);
    ASSERT_EQ(std::system(run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                              "-keyout ca.key -out ca.pem -days 2 -subj /CN=test-authority")
                              .c_str()),
              0);
  }
  void sign(const std::string& file, const std::string& name,
            const std::string& address = "127.0.0.1") const {
    std::ofstream(dir / (file + ".ext")) << "subjectAltName=IP:" << address << "\n";
    ASSERT_EQ(
        std::system(run("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                        file + ".key -out " + file + ".csr -subj /CN=" + name)
                        .c_str()),
        0);
    ASSERT_EQ(std::system(run("x509 -req -in " + file +
                              ".csr -CA ca.pem -CAkey ca.key "
                              "-CAcreateserial -days 2 -out " +
                              file + ".pem -extfile " + file + ".ext")
                              .c_str()),
              0);
  }
  std::string path(const std::string& file) const { return (dir / file).string(); }
};

TEST(MqttSink, OverTlsTheBrokersCertificateAndTheHostsAreChecked) {
  const auto dir = scratch();
  const Authority ours{dir / "ours"}, other{dir / "other"};
  ours.make();
  other.make();
  ours.sign("broker", "127.0.0.1");
  ours.sign("client", "site-7");
  BrokerProcess broker(dir / "broker",
                       {"cafile " + ours.path("ca.pem"), "certfile " + ours.path("broker.pem"),
                        "keyfile " + ours.path("broker.key"), "require_certificate true"});
  FakeSite site({kFirst});
  const auto sink_with = [&](const std::string& id, const std::string& ca, bool certificate) {
    MqttSettings settings = settings_for(broker.port(), "kr40");
    settings.tls = true;
    settings.client_id = id;
    settings.ca_file = ca;
    if (certificate) {
      settings.cert_file = ours.path("client.pem");
      settings.key_file = ours.path("client.key");
    }
    return start_sink(settings, site);
  };
  auto strange_broker = sink_with("strange-broker", other.path("ca.pem"), true);
  auto no_certificate = sink_with("no-certificate", ours.path("ca.pem"), false);
  auto good = sink_with("good", ours.path("ca.pem"), true);
  // Its goodbye acknowledged: the session is real.
  ASSERT_TRUE(eventually(*good, "mqtt_connected", 1));
  ASSERT_TRUE(eventually(*good, "mqtt_messages_published_total", 2));
  EXPECT_EQ(reading(*strange_broker, "mqtt_connected"), 0);
  EXPECT_EQ(reading(*no_certificate, "mqtt_connected"), 0);
}

// Standard error of the test's process sent to a file while it lives, read
// as it grows.
class StderrToFile {
 public:
  explicit StderrToFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  // Waits up to a minute for a line holding `part`; the whole text.
  std::string wait_for(const std::string& part, std::size_t occurrences = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(path_);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      std::size_t found = 0;
      for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
      }
      if (found >= occurrences) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// Each TLS failure says OpenSSL's reason, not only the library's "A TLS
// error occurred."
struct TlsFault {
  const char* what;
  bool plain_broker;     // the broker speaks no TLS at all
  bool other_authority;  // the host trusts another authority
  const char* address;   // the broker's certificate is for this address
  const char* cause;     // in the line
};

void PrintTo(const TlsFault& c, std::ostream* os) {
  *os << c.what;
}

class MqttTls : public ::testing::TestWithParam<TlsFault> {};

TEST_P(MqttTls, AFailureNamesItsCause) {
  const TlsFault& c = GetParam();
  const auto dir = scratch();
  const Authority ours{dir / "ours"}, other{dir / "other"};
  ours.make();
  other.make();
  ours.sign("broker", "broker", c.address);
  std::vector<std::string> tls = {"cafile " + ours.path("ca.pem"),
                                  "certfile " + ours.path("broker.pem"),
                                  "keyfile " + ours.path("broker.key")};
  BrokerProcess broker(dir / "broker", c.plain_broker ? std::vector<std::string>{} : tls);
  FakeSite site({kFirst});
  MqttSettings settings = settings_for(broker.port(), "kr40");
  settings.tls = true;
  settings.ca_file = (c.other_authority ? other : ours).path("ca.pem");
  const StderrToFile log(dir / "stderr.log");
  auto sink = start_sink(settings, site);
  const std::string text = log.wait_for("mqtt: cannot connect");
  EXPECT_THAT(text, HasSubstr("cannot connect to " + settings.broker() + ": TLS failed: "));
  EXPECT_THAT(text, HasSubstr(c.cause));
  EXPECT_THAT(text, Not(HasSubstr("A TLS error occurred")));
  EXPECT_EQ(reading(*sink, "mqtt_connected"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MqttTls,
    ::testing::Values(
        TlsFault{"unknown_authority", false, true, "127.0.0.1", "certificate verify failed ("},
        TlsFault{"another_name", false, false, "127.0.0.2",
                 "certificate verify failed (the broker's certificate is not for 127.0.0.1)"},
        TlsFault{"not_tls", true, false, "127.0.0.1", "TLS failed: "}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(MqttClient, TheFirstConnectionIsNotAgain) {
  const auto dir = scratch();
  BrokerProcess broker(dir / "broker");
  broker.stop();
  FakeSite site({kFirst});
  const StderrToFile log(dir / "stderr.log");
  auto sink = start_sink(settings_for(broker.port(), "kr40"), site);
  log.wait_for("mqtt: cannot connect");
  broker.start();
  std::string text = log.wait_for("mqtt: connected to");
  EXPECT_THAT(
      text,
      HasSubstr("mqtt: connected to mqtt://127.0.0.1:" + std::to_string(broker.port()) + "\n"));
  broker.stop();
  broker.start();
  text = log.wait_for("mqtt: connected to", 2);
  EXPECT_THAT(text, HasSubstr("mqtt: connected to mqtt://127.0.0.1:" +
                              std::to_string(broker.port()) + " again\n"));
}

}  // namespace
