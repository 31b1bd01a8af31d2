// vornhost publishing a site to a real broker (Debian's mosquitto, started by
// the test on loopback) and serving its metrics, against kr40-sim.

#include <algorithm>
#include <cstdio>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/round_values.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/broker_process.h"
#include "tests/support/json_text.h"
#include "tests/support/mqtt_subscriber.h"

namespace {

using ::testing::HasSubstr;
using Message = TestSubscriber::Message;
using Clock = std::chrono::steady_clock;

std::unique_ptr<SimProcess> start_sim() {
  auto sim = std::make_unique<SimProcess>(
      kSim, std::vector<std::string>{"--listen", "tcp:127.0.0.1:0"}, true);
  sim->where();
  return sim;
}

// A site of `devices` with an "mqtt" section (and more sections, when given).
std::filesystem::path write_north_site(const std::filesystem::path& dir,
                                       const std::vector<Json::Value>& devices,
                                       const Json::Value& mqtt, const Json::Value& more = {}) {
  Json::Value site;
  site["plugin"] = kPlugin;
  site["history_db"] = (dir / "history.db").string();
  for (const Json::Value& device : devices) site["devices"].append(device);
  if (!mqtt.isNull()) site["mqtt"] = mqtt;
  if (more.isObject()) {
    for (const std::string& key : more.getMemberNames()) site[key] = more[key];
  }
  const auto path = dir / "site.json";
  write_json(path, site);
  return path;
}

Json::Value mqtt_section(const BrokerProcess& broker, bool commands = false, bool raw = false) {
  Json::Value mqtt;
  mqtt["broker"] = broker.url();
  mqtt["client_id"] = "site-test";
  if (commands) mqtt["commands"] = true;
  if (raw) mqtt["raw_commands"] = true;
  return mqtt;
}

// Rounds far enough apart that no two fall in one second of round time.
Json::Value slow_device(unsigned data_id, const std::string& link) {
  Json::Value entry = device_entry(data_id, link);
  entry["interval_ms"] = 1500;
  return entry;
}

// Waits until `done` holds for the subscriber's messages, reading the host's
// output meanwhile so that its pipes never fill.
bool wait_for(Process& host, TestSubscriber& subscriber,
              const std::function<bool(const std::vector<Message>&)>& done) {
  const auto deadline = Clock::now() + Process::kPatience;
  while (!subscriber.wait_for(done, std::chrono::milliseconds(50))) {
    if (Clock::now() > deadline) return false;
    host.wait_for_errors([](const std::string&) { return false; }, std::chrono::milliseconds(20));
  }
  return true;
}

bool wait_for(Process& host, TestSubscriber& subscriber, const std::string& topic,
              std::size_t count) {
  return wait_for(host, subscriber, [&](const std::vector<Message>& all) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Message& m) {
             return m.topic == topic;
           })) >= count;
  });
}

bool wait_for_line(Process& host, const std::string& text, std::size_t times = 1) {
  return host.wait_for_errors([&](const std::string& err) {
    std::size_t found = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++found;
    return found >= times;
  });
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

// The device's document as `vornhost snapshot` reads it from the unit now.
Json::Value snapshot_of(SimProcess& sim) {
  const Ran ran = run_to_end(kVornhost, {"snapshot", "--plugin", kPlugin, "--link", sim.where()});
  EXPECT_EQ(ran.exit, 0) << ran.err;
  const std::size_t start = ran.out.find('{');
  if (start == std::string::npos) return Json::Value();
  return parse_json(ran.out.substr(start));
}

// The alarm lines the host told, as "begin CODE" / "end CODE", in order.
std::vector<std::string> told_alarms(const std::string& err, unsigned data_id) {
  std::vector<std::string> told;
  const std::regex line("device " + std::to_string(data_id) +
                        ": alarm (begin|end): code ([^,]+), category");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it) {
    told.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  return told;
}

std::vector<std::string> published_alarms(const std::vector<Message>& messages) {
  std::vector<std::string> published;
  for (const Message& m : messages) {
    const Json::Value event = parse_json(m.payload);
    published.push_back(event["event"].asString() + " " + event["code"].asString());
  }
  return published;
}

TEST(North, ValuesStatesAndAlarmsOfTheUnitReachASubscriber) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  mark_registers(*sim, "", 1000);
  const Json::Value document = snapshot_of(*sim);
  ASSERT_TRUE(document.isObject());
  BrokerProcess broker(dir / "broker");
  TestSubscriber subscriber(broker.port(), {"kr40/#"});

  Process host(kVornhost,
               {"run", "--config",
                write_north_site(dir, {slow_device(5, sim->where())}, mqtt_section(broker))});
  ASSERT_TRUE(wait_for(host, subscriber, "kr40/5/values", 2)) << host.err();

  // The values are the unit's, as the device's own document shows them,
  // named by the profile beside the plug-in.
  const DeviceRef ref{5, "kr40", sim->where(), 1, "device 5"};
  const DeviceProfiles profiles = read_device_profiles(kPlugin, {"kr40"});
  const Json::Value expected = parse_json(
      compact_json(profiled_values(*profiles.at("kr40"), ref, RoundTime{}, document)["values"]));
  EXPECT_EQ(expected["return_air_temperature"].asDouble(), 100.3);  // marked 1003 in tenths
  for (const Message& m : subscriber.on("kr40/5/values")) {
    const Json::Value values = parse_json(m.payload);
    EXPECT_EQ(values["data_id"].asUInt(), 5U);
    EXPECT_TRUE(std::regex_match(values["time"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << values["time"];
    EXPECT_EQ(values["time"].asString(), iso8601_local(values["ts"].asInt64()));
    EXPECT_EQ(values["values"], expected) << m.payload;
    EXPECT_TRUE(values["alarms"].empty()) << m.payload;
    EXPECT_FALSE(m.retained);  // live to a subscriber already there
  }

  // An alarm input raised and cleared on the unit: one event each.
  ASSERT_EQ(sim->command("set input 1 1"), "ok");
  ASSERT_TRUE(wait_for(host, subscriber, "kr40/5/alarms", 1)) << host.err();
  ASSERT_EQ(sim->command("set input 1 0"), "ok");
  ASSERT_TRUE(wait_for(host, subscriber, "kr40/5/alarms", 2)) << host.err();
  ASSERT_TRUE(
      host.wait_for_errors([](const std::string& err) { return told_alarms(err, 5).size() >= 2; }));
  const auto alarms = subscriber.on("kr40/5/alarms");
  const Json::Value begin = parse_json(alarms[0].payload), end = parse_json(alarms[1].payload);
  EXPECT_EQ(begin["event"].asString(), "begin");
  EXPECT_EQ(end["event"].asString(), "end");
  EXPECT_EQ(begin["name"].asString(), "火警故障");
  EXPECT_EQ(begin["id"].asString(), "fire_alarm");
  EXPECT_EQ(begin["code"], end["code"]);
  EXPECT_EQ(published_alarms(alarms), told_alarms(host.err(), 5));
  // Each event carries the time of the round that saw it: one with values.
  const auto values = subscriber.on("kr40/5/values");
  EXPECT_TRUE(std::any_of(values.begin(), values.end(), [&](const Message& m) {
    return parse_json(m.payload)["time"] == begin["time"];
  }));

  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  ASSERT_TRUE(subscriber.wait_for("kr40/host/state", 2));
  // One values message per completed round.
  EXPECT_EQ(static_cast<long>(subscriber.on("kr40/5/values").size()),
            counter(host.err(), "completed"))
      << host.err();

  std::vector<std::string> states, host_states;
  for (const Message& m : subscriber.on("kr40/5/state")) states.push_back(m.payload);
  for (const Message& m : subscriber.on("kr40/host/state")) host_states.push_back(m.payload);
  // A state not yet sent gives way to a newer one: "waiting" may never go out
  // when the first round completes before the broker has the connection.
  // A clean stop says "offline" for the device too.
  EXPECT_THAT(states, ::testing::AnyOf(::testing::ElementsAre("waiting", "online", "offline"),
                                       ::testing::ElementsAre("online", "offline")));
  EXPECT_EQ(host_states, (std::vector<std::string>{"online", "offline"}));
  // The states, the profile and the last values stay with the broker for
  // those who come later.
  TestSubscriber later(broker.port(), {"kr40/+/state", "kr40/+/values", "kr40/+/profile"});
  ASSERT_TRUE(later.wait_for("kr40/5/state", 1));
  ASSERT_TRUE(later.wait_for("kr40/host/state", 1));
  ASSERT_TRUE(later.wait_for("kr40/5/values", 1));
  ASSERT_TRUE(later.wait_for("kr40/5/profile", 1));
  EXPECT_TRUE(later.on("kr40/5/state")[0].retained);
  EXPECT_EQ(later.on("kr40/5/state")[0].payload, "offline");
  EXPECT_EQ(later.on("kr40/host/state")[0].payload, "offline");
  EXPECT_TRUE(later.on("kr40/5/values")[0].retained);
  EXPECT_EQ(later.on("kr40/5/values")[0].payload, subscriber.on("kr40/5/values").back().payload);
  EXPECT_EQ(
      parse_json(later.on("kr40/5/profile")[0].payload)["values"]["return_air_temperature"]["unit"]
          .asString(),
      "°C");
  EXPECT_THAT(host.err(), HasSubstr("mqtt: connected to " + broker.url()));
}

// SIGHUP with a device added: the MQTT sink is made anew for it. The host
// stays "online" on the broker throughout (the old client leaves without its
// "offline"), the kept device's state is told as it is, not "waiting", an
// alarm raised as the reload comes is published once, and the new device
// publishes.
TEST(North, AReloadHandsTheBrokerOverWithoutAFalseOfflineOrALostAlarm) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  auto second = start_sim();
  BrokerProcess broker(dir / "broker");
  TestSubscriber subscriber(broker.port(), {"kr40/#"});
  const auto config = write_north_site(dir, {slow_device(5, sim->where())}, mqtt_section(broker));
  Process host(kVornhost, {"run", "--config", config.string()});
  const auto online = [](const std::vector<Message>& all) {
    return std::any_of(all.begin(), all.end(), [](const Message& m) {
      return m.topic == "kr40/5/state" && m.payload == "online";
    });
  };
  ASSERT_TRUE(wait_for(host, subscriber, online)) << host.err();
  ASSERT_TRUE(wait_for(host, subscriber, "kr40/host/state", 1)) << host.err();

  ASSERT_EQ(sim->command("set input 1 1"), "ok");
  write_north_site(dir, {slow_device(5, sim->where()), slow_device(6, second->where())},
                   mqtt_section(broker));
  host.signal(SIGHUP);
  ASSERT_TRUE(wait_for_line(host, "vornhost: reloaded: 2 device(s)")) << host.err();
  EXPECT_THAT(host.err(), HasSubstr("vornhost: mqtt: made anew from its changed section"));
  ASSERT_TRUE(wait_for(host, subscriber, "kr40/6/values", 2)) << host.err();
  ASSERT_TRUE(wait_for(host, subscriber, "kr40/5/alarms", 1)) << host.err();
  ASSERT_TRUE(wait_for(host, subscriber, "kr40/host/state", 2)) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  ASSERT_TRUE(subscriber.wait_for("kr40/host/state", 3));

  std::vector<std::string> host_states;
  for (const Message& m : subscriber.on("kr40/host/state")) host_states.push_back(m.payload);
  EXPECT_EQ(host_states, (std::vector<std::string>{"online", "online", "offline"}));
  std::vector<std::string> states;
  for (const Message& m : subscriber.on("kr40/5/state")) states.push_back(m.payload);
  // Online from its first round to the clean stop, which says offline.
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "offline");
  const auto last = states.end() - 1;
  const auto first_online = std::find(states.begin(), last, "online");
  ASSERT_NE(first_online, last) << ::testing::PrintToString(states);
  EXPECT_TRUE(std::all_of(first_online, last, [](const std::string& state) {
    return state == "online";
  })) << ::testing::PrintToString(states);
  EXPECT_EQ(published_alarms(subscriber.on("kr40/5/alarms")), told_alarms(host.err(), 5));
  EXPECT_EQ(told_alarms(host.err(), 5).size(), 1u) << host.err();
}

TEST(North, TheBrokerToldTheHostsLastWillWhenItIsKilled) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  BrokerProcess broker(dir / "broker");
  TestSubscriber subscriber(broker.port(), {"kr40/host/state"});
  Process host(kVornhost,
               {"run", "--config",
                write_north_site(dir, {device_entry(5, sim->where())}, mqtt_section(broker))});
  ASSERT_TRUE(wait_for(host, subscriber, "kr40/host/state", 1)) << host.err();
  EXPECT_EQ(subscriber.on("kr40/host/state")[0].payload, "online");
  host.signal(SIGKILL);
  EXPECT_EQ(host.wait_exit(), 128 + SIGKILL);
  ASSERT_TRUE(subscriber.wait_for("kr40/host/state", 2));
  EXPECT_EQ(subscriber.on("kr40/host/state")[1].payload, "offline");
  TestSubscriber later(broker.port(), {"kr40/host/state"});
  ASSERT_TRUE(later.wait_for("kr40/host/state", 1));
  EXPECT_TRUE(later.on("kr40/host/state")[0].retained);
  EXPECT_EQ(later.on("kr40/host/state")[0].payload, "offline");
}

// What the unit holds where commands write: setpoints and on/off.
std::string written_state(SimProcess& sim) {
  return sim.command("get hr 8") + " " + sim.command("get hr 11") + " " +
         sim.command("get coil 14");
}

class NorthCommands : public ::testing::Test {
 protected:
  void start(bool commands, bool raw = false) {
    dir_ = scratch_dir();
    sim_ = start_sim();
    broker_ = std::make_unique<BrokerProcess>(dir_ / "broker");
    client_ = std::make_unique<TestSubscriber>(broker_->port(), std::vector<std::string>{"kr40/#"});
    host_ = std::make_unique<Process>(
        kVornhost,
        std::vector<std::string>{"run", "--config",
                                 write_north_site(dir_, {device_entry(5, sim_->where())},
                                                  mqtt_section(*broker_, commands, raw))});
    ASSERT_TRUE(wait_for(*host_, *client_, "kr40/5/values", 1)) << host_->err();
  }

  Json::Value ask(const std::string& payload) {
    const std::size_t before = client_->on("kr40/5/command/result").size();
    client_->publish("kr40/5/command", payload);
    if (!wait_for(*host_, *client_, "kr40/5/command/result", before + 1)) return Json::Value();
    return parse_json(client_->on("kr40/5/command/result")[before].payload);
  }

  std::filesystem::path dir_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<BrokerProcess> broker_;
  std::unique_ptr<TestSubscriber> client_;
  std::unique_ptr<Process> host_;
};

TEST_F(NorthCommands, ARequestIsConfirmedByTheUnitAndAppliedThere) {
  start(true);
  const Json::Value result = ask(R"({"id":"t-1","command":"temperature","value":26})");
  EXPECT_EQ(result["id"].asString(), "t-1");
  EXPECT_EQ(result["result"].asInt(), 1) << result;
  EXPECT_EQ(result["reason"].asString(), "confirmed by the unit");
  EXPECT_EQ(sim_->command("get hr 8"), "260");
  const Json::Value off = ask(R"({"id":2,"command":"off"})");
  EXPECT_EQ(off["result"].asInt(), 1) << off;
  EXPECT_EQ(sim_->command("get coil 14"), "0");
}

// The plain topics on a real unit: the register gets the tenths, the next
// values message shows the new setpoint, a retained request is never run.
TEST_F(NorthCommands, PlainTopicsSetTheUnitAndTheValuesFollow) {
  start(true);
  const auto set = [&](const std::string& command, const std::string& payload, bool retain) {
    const std::size_t before = client_->on("kr40/5/command/result").size();
    client_->publish("kr40/5/set/" + command, payload, retain);
    if (!wait_for(*host_, *client_, "kr40/5/command/result", before + 1)) return Json::Value();
    return parse_json(client_->on("kr40/5/command/result")[before].payload);
  };
  EXPECT_EQ(set("temperature_setpoint", "24.5", false)["result"].asInt(), 1);
  EXPECT_EQ(sim_->command("get hr 8"), "245");
  EXPECT_EQ(set("humidity_setpoint", "45.5", false)["result"].asInt(), 1);
  EXPECT_EQ(sim_->command("get hr 11"), "455");
  EXPECT_EQ(set("power", "OFF", false)["result"].asInt(), 1);
  EXPECT_EQ(sim_->command("get coil 14"), "0");

  // Published retained while the host listens: refused, and the unit keeps its state.
  const std::string before = written_state(*sim_);
  const Json::Value retained = set("power", "ON", true);
  EXPECT_EQ(retained["result"].asInt(), -1) << retained;
  EXPECT_THAT(retained["reason"].asString(), HasSubstr("a retained request is not run"));
  EXPECT_EQ(written_state(*sim_), before);
  client_->publish("kr40/5/set/power", "", true);  // cleared again

  // The values follow: a later message shows 24.5 °C and the unit off.
  ASSERT_TRUE(wait_for(*host_, *client_, [](const std::vector<Message>& all) {
    return std::any_of(all.begin(), all.end(), [](const Message& m) {
      if (m.topic != "kr40/5/values") return false;
      const Json::Value values = parse_json(m.payload)["values"];
      return values["return_air_temperature_setpoint"].asDouble() == 24.5 &&
             values["power"].asString() == "off";
    });
  })) << host_->err();
}

const std::string kThousandBrackets(1000, '[');

struct Refused {
  const char* what;
  std::string payload;
  const char* reason;
};

void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.what;
}

class NorthCommandsRefused : public NorthCommands, public ::testing::WithParamInterface<Refused> {};

TEST_P(NorthCommandsRefused, WriteNothingToTheUnit) {
  start(true);
  const std::string before = written_state(*sim_);
  const Json::Value result = ask(GetParam().payload);
  EXPECT_EQ(result["result"].asInt(), -1) << result;
  EXPECT_THAT(result["reason"].asString(), HasSubstr(GetParam().reason));
  // A request that did go to the unit would be done before its result.
  EXPECT_EQ(written_state(*sim_), before);
  // The host goes on polling and publishing.
  const std::size_t values = client_->on("kr40/5/values").size();
  EXPECT_TRUE(wait_for(*host_, *client_, "kr40/5/values", values + 2)) << host_->err();
  EXPECT_TRUE(host_->running());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NorthCommandsRefused,
    ::testing::Values(Refused{"beyond_the_register",
                              R"({"id":"1","command":"temperature","value":70000})", "temperature"},
                      Refused{"malformed", R"({"id":"1","command":"temperature","value":"warm"})",
                              "value: must be a number"},
                      Refused{"not_json", "off", "not JSON"},
                      Refused{"unknown_command", R"({"id":"1","command":"defrost"})",
                              "\"defrost\" is not one of"},
                      Refused{"raw_register_not_taken",
                              R"({"id":"1","command":"register","address":8,"value":65535})",
                              "only with mqtt.raw_commands true"},
                      Refused{"raw_block_not_taken",
                              R"({"id":"1","command":"registers","address":8,"values":[65535]})",
                              "only with mqtt.raw_commands true"},
                      Refused{"thousand_brackets", kThousandBrackets,
                              "not JSON: line 1, column 5: nested too deeply"},
                      Refused{"comment_between_members", R"({"id":"1", /* x */ "command":"off"})",
                              "a comment"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST_F(NorthCommands, RawWritesTakenWhenSetKeepSetpointRegistersWithinTheInterlock) {
  start(true, true);
  const Json::Value within = ask(R"({"id":"r1","command":"register","address":8,"value":255})");
  EXPECT_EQ(within["result"].asInt(), 1) << within;
  EXPECT_EQ(sim_->command("get hr 8"), "255");
  const Json::Value beyond = ask(R"({"id":"r2","command":"register","address":8,"value":65535})");
  EXPECT_EQ(beyond["result"].asInt(), -1) << beyond;
  EXPECT_THAT(beyond["reason"].asString(), HasSubstr("outside the interlock of 0 to 500"));
  const Json::Value block =
      ask(R"({"id":"r3","command":"registers","address":10,"values":[0,9999]})");
  EXPECT_EQ(block["result"].asInt(), -1) << block;
  EXPECT_THAT(block["reason"].asString(), HasSubstr("9999 for register 11"));
  EXPECT_EQ(sim_->command("get hr 8"), "255");
}

// The host's count of completed rounds, asked with SIGUSR1 (its `n`th answer).
long rounds_completed(Process& host, std::size_t n) {
  host.signal(SIGUSR1);
  EXPECT_TRUE(host.wait_for_errors([&](const std::string& err) {
    return count_of(err, "slave 1): ") >= n;
  })) << host.err();
  const std::string err = host.err();
  const auto at = err.rfind("slave 1): ");
  return at == std::string::npos ? -1 : counter(err.substr(at), "completed");
}

TEST_F(NorthCommands, AFloodOfCommandsLeavesThePollingGoing) {
  start(true);
  const long before = rounds_completed(*host_, 1);
  // 100 requests a second for five seconds; each is answered, most "busy".
  constexpr int kRequests = 500;
  const std::size_t results = client_->on("kr40/5/command/result").size();
  for (int i = 0; i < kRequests; ++i) {
    client_->publish("kr40/5/command", R"({"id":)" + std::to_string(i) + R"(,"command":"on"})");
    // Paced by reading the host's output meanwhile.
    host_->wait_for_errors([](const std::string&) { return false; }, std::chrono::milliseconds(10));
  }
  const long during = rounds_completed(*host_, 2);
  // At 200 ms a round, five seconds hold 25; the rounds went on.
  EXPECT_GE(during - before, 5) << host_->err();
  ASSERT_TRUE(wait_for(*host_, *client_, "kr40/5/command/result", results + kRequests))
      << host_->err();
  int busy = 0, confirmed = 0;
  for (const Message& m : client_->on("kr40/5/command/result")) {
    const Json::Value result = parse_json(m.payload);
    if (result["reason"].asString() == "busy") {
      ++busy;
      EXPECT_EQ(result["result"].asInt(), -1);
    }
    if (result["result"].asInt() == 1) ++confirmed;
  }
  EXPECT_GT(busy, 0);
  EXPECT_GT(confirmed, 0);
  EXPECT_TRUE(host_->running());
}

TEST_F(NorthCommands, WithCommandsOffARequestIsNotHeard) {
  start(false);
  const std::string before = written_state(*sim_);
  const std::size_t values = client_->on("kr40/5/values").size();
  client_->publish("kr40/5/command", R"({"id":"1","command":"off"})");
  // Rounds after the request: it had its time to be run, and was not.
  ASSERT_TRUE(wait_for(*host_, *client_, "kr40/5/values", values + 3)) << host_->err();
  EXPECT_EQ(written_state(*sim_), before);
  EXPECT_TRUE(client_->on("kr40/5/command/result").empty());
}

TEST(North, AfterTheBrokerRestartsEveryAlarmEventRaisedMeanwhileArrives) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  BrokerProcess broker(dir / "broker");
  // A session the broker keeps over its restart: nothing published after it
  // is back can pass the watcher by.
  TestSubscriber watcher(broker.port(), {"kr40/5/alarms"}, "watcher");
  Process host(kVornhost,
               {"run", "--config",
                write_north_site(dir, {device_entry(5, sim->where())}, mqtt_section(broker))});
  ASSERT_TRUE(wait_for_line(host, "mqtt: connected to")) << host.err();
  ASSERT_TRUE(wait_for_line(host, "device 5: online")) << host.err();

  broker.stop();
  ASSERT_TRUE(wait_for_line(host, "mqtt: lost " + broker.url())) << host.err();
  // Each change held until a round has seen it.
  const char* changes[] = {"set input 1 1", "set input 2 1", "set input 1 0", "set input 2 0"};
  std::size_t told = 0;
  for (const char* change : changes) {
    ASSERT_EQ(sim->command(change), "ok");
    ++told;
    ASSERT_TRUE(host.wait_for_errors([&](const std::string& err) {
      return told_alarms(err, 5).size() >= told;
    })) << host.err();
  }
  broker.start();
  ASSERT_TRUE(wait_for_line(host, "mqtt: connected to " + broker.url() + " again")) << host.err();
  ASSERT_TRUE(wait_for(host, watcher, "kr40/5/alarms", 4)) << host.err();
  EXPECT_EQ(published_alarms(watcher.on("kr40/5/alarms")), told_alarms(host.err(), 5));

  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  // Each change of the connection is told once.
  EXPECT_EQ(count_of(host.err(), "mqtt: lost"), 1U) << host.err();
  EXPECT_EQ(count_of(host.err(), "mqtt: connected to"), 2U) << host.err();
}

#ifdef VORNHOST_WITH_METRICS
// The number a metric line gives: `name{labels} N`.
double metric(const std::string& text, const std::string& line_start) {
  const auto at = text.find("\n" + line_start + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + line_start.size() + 2));
}

TEST(North, MetricsScrapedOverHttpParseAndEqualTheHostsOwnCounters) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  SilentListener nobody;  // a unit that never answers
  BrokerProcess broker(dir / "broker");
  // One round each, then none for a minute: the counters hold still.
  Json::Value live = device_entry(5, sim->where());
  Json::Value dead = device_entry(6, "tcp:127.0.0.1:" + std::to_string(nobody.port()));
  for (Json::Value* entry : {&live, &dead}) (*entry)["interval_ms"] = 60000;
  Json::Value more;
  more["metrics"]["listen"] = "127.0.0.1:0";
  Process host(kVornhost, {"run", "--config",
                           write_north_site(dir, {live, dead}, mqtt_section(broker), more)});
  ASSERT_TRUE(wait_for_line(host, "device 5: online")) << host.err();
  ASSERT_TRUE(wait_for_line(host, "device 6: read input registers 1..65 of slave 1 failed"))
      << host.err();
  std::smatch port;
  const std::string err = host.err();
  ASSERT_TRUE(std::regex_search(
      err, port, std::regex(R"(metrics: serving http://127\.0\.0\.1:(\d+)/metrics)")))
      << err;

  // Device 6's failure is told just before its round is counted failed:
  // scrape until the count shows it, then every counter holds still.
  httplib::Client client("127.0.0.1", std::stoi(port[1]));
  const std::string failed6 = R"(vornhost_rounds_failed_total{data_id="6",link="tcp:127.0.0.1:)" +
                              std::to_string(nobody.port()) + R"(",slave="1"})";
  std::string text;
  for (const auto deadline = Clock::now() + Process::kPatience;;) {
    const auto reply = client.Get("/metrics");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    text = reply->body;
    if (metric(text, failed6) >= 1 || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  host.signal(SIGUSR1);
  ASSERT_TRUE(wait_for_line(host, "slave 1): ", 2)) << host.err();
  const std::string counters = host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();

  // promtool's check of the text format.
  const auto scraped = dir / "scraped.txt";
  std::ofstream(scraped) << text;
  const std::string check = std::string(PROMTOOL_COMMAND) + " check metrics < " + scraped.string() +
                            " > " + (dir / "promtool.txt").string() + " 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << read_file(dir / "promtool.txt") << text;

  const std::string labels5 = R"({data_id="5",link=")" + sim->where() + R"(",slave="1")";
  const std::string labels6 =
      R"({data_id="6",link="tcp:127.0.0.1:)" + std::to_string(nobody.port()) + R"(",slave="1")";
  // The host's own lines for each device, as SIGUSR1 printed them.
  const auto line_of = [&](const std::string& device) {
    const auto at = counters.rfind("device " + device + " (kr40");
    return counters.substr(at, counters.find('\n', at) - at);
  };
  for (const auto& [device, labels] : {std::pair{std::string("5"), labels5}, {"6", labels6}}) {
    const std::string line = line_of(device);
    EXPECT_EQ(metric(text, "vornhost_rounds_completed_total" + labels + "}"),
              counter(line, "completed"))
        << line;
    EXPECT_EQ(metric(text, "vornhost_rounds_failed_total" + labels + "}"), counter(line, "failed"))
        << line;
    EXPECT_EQ(metric(text, "vornhost_exchange_failures_total" + labels + R"(,kind="timeout"})"),
              counter(line, "time-out"))
        << line;
  }
  EXPECT_EQ(metric(text, "vornhost_rounds_completed_total" + labels5 + "}"), 1);
  EXPECT_EQ(metric(text, "vornhost_exchange_failures_total" + labels6 + R"(,kind="timeout"})"), 1);
  EXPECT_EQ(metric(text, "vornhost_device_online" + labels5 + "}"), 1);
  EXPECT_EQ(metric(text, "vornhost_device_online" + labels6 + "}"), 0);
  EXPECT_EQ(metric(text, "vornhost_round_duration_seconds_count" + labels5 + "}"), 1);
  EXPECT_GT(metric(text, "vornhost_last_round_timestamp_seconds" + labels5 + "}"), 1.7e9);
  EXPECT_GT(metric(text, "vornhost_mqtt_messages_published_total"), 0);
  EXPECT_EQ(metric(text, "vornhost_mqtt_connected"), 1);
  // The history's own counters: the one round's record stored or on its way.
  const double stored = metric(text, "vornhost_history_records_stored_total");
  EXPECT_GE(stored, 0);
  EXPECT_LE(stored, 1);
  EXPECT_EQ(metric(text, "vornhost_history_write_failures_total"), 0);
  EXPECT_EQ(metric(text, "vornhost_history_records_lost_total"), 0);
}

#endif  // VORNHOST_WITH_METRICS

}  // namespace

namespace {

// The retained alarm set of the device as a new subscriber is told it.
Json::Value retained_alarms(Process& host, const BrokerProcess& broker, unsigned data_id) {
  const std::string topic = "kr40/" + std::to_string(data_id) + "/alarms/active";
  TestSubscriber later(broker.port(), {topic});
  if (!wait_for(host, later, topic, 1)) return Json::Value();
  return parse_json(later.on(topic).back().payload);
}

// Waits until the retained alarm set says `known`.
bool wait_for_known(Process& host, const BrokerProcess& broker, bool known) {
  const auto deadline = Clock::now() + Process::kPatience;
  while (retained_alarms(host, broker, 5)["known"].asBool() != known) {
    if (Clock::now() > deadline) return false;
    host.wait_for_errors([](const std::string&) { return false; }, std::chrono::milliseconds(100));
  }
  return true;
}

// Events that waited for a broker that was gone when the host stopped go out
// after the restart, before anything else of the device, each once.
TEST(North, AlarmEventsWaitingForTheBrokerSurviveARestartAndArriveOnce) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  BrokerProcess broker(dir / "broker");
  TestSubscriber watcher(broker.port(), {"kr40/5/#"}, "watcher");
  const auto site = write_north_site(dir, {device_entry(5, sim->where())}, mqtt_section(broker));
  std::vector<std::string> told;
  {
    Process host(kVornhost, {"run", "--config", site});
    ASSERT_TRUE(wait_for_line(host, "mqtt: connected to")) << host.err();
    ASSERT_TRUE(wait_for_line(host, "device 5: online")) << host.err();
    broker.stop();
    ASSERT_TRUE(wait_for_line(host, "mqtt: lost " + broker.url())) << host.err();
    for (const char* change : {"set input 1 1", "set input 1 0"}) {
      ASSERT_EQ(sim->command(change), "ok");
      const std::size_t before = told.size();
      ASSERT_TRUE(host.wait_for_errors([&](const std::string& err) {
        return told_alarms(err, 5).size() > before;
      })) << host.err();
      told = told_alarms(host.err(), 5);
    }
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait_exit(), 0) << host.err();
  }
  ASSERT_EQ(told.size(), 2U);
  const std::size_t seen = watcher.messages().size();
  ASSERT_TRUE(watcher.on("kr40/5/alarms").empty());  // the broker was gone
  Process host(kVornhost, {"run", "--config", site});
  ASSERT_TRUE(wait_for_line(host, "mqtt: 2 alarm events of the last run wait for the broker"))
      << host.err();
  ASSERT_TRUE(wait_for_line(host, "device 5: online")) << host.err();
  const std::size_t logged = read_file(dir / "broker" / "mosquitto.log").size();
  broker.start();
  ASSERT_TRUE(wait_for(host, watcher, "kr40/5/alarms", 2)) << host.err();
  ASSERT_TRUE(wait_for(host, watcher, [&](const std::vector<Message>& all) {
    return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end(),
                         [](const Message& m) { return m.topic == "kr40/5/values"; }) >= 2;
  })) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  EXPECT_TRUE(told_alarms(host.err(), 5).empty()) << host.err();

  EXPECT_EQ(published_alarms(watcher.on("kr40/5/alarms")), told);
  // The host published them before any values of the new run, as the broker
  // logged what it received (a subscriber's own order may mix its queued
  // messages with live ones).
  const std::string log = read_file(dir / "broker" / "mosquitto.log").substr(logged);
  const std::regex published("Received PUBLISH from site-test \\([^']*'kr40/5/(alarms|values)'");
  std::vector<std::string> order;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), published);
       it != std::sregex_iterator(); ++it) {
    order.push_back((*it)[1].str());
  }
  ASSERT_GE(order.size(), 3U) << log;
  EXPECT_EQ(order[0], "alarms") << log;
  EXPECT_EQ(order[1], "alarms") << log;
  EXPECT_EQ(std::count(order.begin(), order.end(), "alarms"), 2) << log;
  // Sent, they are no longer kept: a third run has nothing left.
  Process third(kVornhost, {"run", "--config", site});
  ASSERT_TRUE(wait_for_line(third, "device 5: online")) << third.err();
  third.signal(SIGTERM);
  ASSERT_EQ(third.wait_exit(), 0) << third.err();
  EXPECT_EQ(count_of(third.err(), "of the last run wait for the broker"), 0U) << third.err();
}

// The host stops and starts again while the unit's fire alarm stays raised,
// then again while it clears: the broker hears one begin and one end.
TEST(North, AnAlarmActiveAcrossARestartIsNotBegunAgainOnTheBroker) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  BrokerProcess broker(dir / "broker");
  TestSubscriber watcher(broker.port(), {"kr40/5/alarms"}, "watcher");
  const auto site = write_north_site(dir, {device_entry(5, sim->where())}, mqtt_section(broker));
  {
    Process host(kVornhost, {"run", "--config", site});
    ASSERT_TRUE(wait_for_line(host, "device 5: online")) << host.err();
    ASSERT_EQ(sim->command("set input 1 1"), "ok");
    ASSERT_TRUE(wait_for(host, watcher, "kr40/5/alarms", 1)) << host.err();
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait_exit(), 0) << host.err();
  }
  {
    Process host(kVornhost, {"run", "--config", site});
    ASSERT_TRUE(wait_for_line(host, "device 5: online")) << host.err();
    ASSERT_TRUE(wait_for_known(host, broker, true)) << host.err();
    const Json::Value active = retained_alarms(host, broker, 5);
    ASSERT_EQ(active["alarms"].size(), 1U) << active;
    EXPECT_EQ(active["alarms"][0]["id"].asString(), "fire_alarm");
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait_exit(), 0) << host.err();
    EXPECT_TRUE(told_alarms(host.err(), 5).empty()) << host.err();
  }
  ASSERT_EQ(sim->command("set input 1 0"), "ok");
  {
    Process host(kVornhost, {"run", "--config", site});
    ASSERT_TRUE(wait_for(host, watcher, "kr40/5/alarms", 2)) << host.err();
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait_exit(), 0) << host.err();
  }
  const std::vector<Message> events = watcher.on("kr40/5/alarms");
  ASSERT_EQ(events.size(), 2U);
  const Json::Value begin = parse_json(events[0].payload);
  const Json::Value end = parse_json(events[1].payload);
  EXPECT_EQ(begin["event"].asString(), "begin");
  EXPECT_EQ(end["event"].asString(), "end");
  EXPECT_EQ(end["code"].asString(), begin["code"].asString());
  EXPECT_EQ(end["english"].asString(), "Fire alarm");
  // Dated by the first round after the second restart, from the first run's begin.
  EXPECT_TRUE(end["duration_s"].isIntegral()) << end;
  EXPECT_GE(end["time"].asString(), begin["time"].asString());
}

TEST(North, ALostLinkIsAnAlarmOfTheHostsOwnWhileTheUnitsAlarmsAreUnknown) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  BrokerProcess broker(dir / "broker");
  TestSubscriber watcher(broker.port(), {"kr40/5/alarms"}, "watcher");
  Process host(kVornhost,
               {"run", "--config",
                write_north_site(dir, {device_entry(5, sim->where())}, mqtt_section(broker))});
  ASSERT_TRUE(wait_for_line(host, "device 5: online")) << host.err();
  ASSERT_EQ(sim->command("set input 1 1"), "ok");
  ASSERT_TRUE(wait_for(host, watcher, "kr40/5/alarms", 1)) << host.err();

  ASSERT_EQ(sim->command("fault exception 4"), "ok");
  ASSERT_TRUE(wait_for_line(host, "device 5: offline")) << host.err();
  ASSERT_TRUE(wait_for(host, watcher, "kr40/5/alarms", 2)) << host.err();
  const Json::Value lost = parse_json(watcher.on("kr40/5/alarms")[1].payload);
  EXPECT_EQ(lost["event"].asString(), "begin");
  EXPECT_EQ(lost["code"].asString(), "HOST-LINK-01");
  EXPECT_EQ(lost["id"].asString(), "communication_lost");
  EXPECT_EQ(lost["english"].asString(), "communication lost");
  ASSERT_TRUE(wait_for_known(host, broker, false)) << host.err();
  // The unit's fire alarm as of its last round, and the lost link.
  EXPECT_EQ(retained_alarms(host, broker, 5)["alarms"].size(), 2U);

  ASSERT_EQ(sim->command("clear faults"), "ok");
  ASSERT_TRUE(wait_for(host, watcher, "kr40/5/alarms", 3)) << host.err();
  const Json::Value back = parse_json(watcher.on("kr40/5/alarms")[2].payload);
  EXPECT_EQ(back["event"].asString(), "end");
  EXPECT_EQ(back["code"].asString(), "HOST-LINK-01");
  ASSERT_TRUE(wait_for_known(host, broker, true)) << host.err();
  EXPECT_EQ(retained_alarms(host, broker, 5)["alarms"].size(), 1U);
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  EXPECT_EQ(count_of(host.err(), "alarm begin: code HOST-LINK-01"), 1U) << host.err();
}

}  // namespace
