// The page's server against a fake core, history and decoder, asked over
// loopback by an HTTP client.

#include "http/page_server.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>

#include "core/control_command.h"
#include "core/round_values.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const DeviceRef kUnit{3, "kr40", "tcp:127.0.0.1:1502", 1, "device 3"};
const DeviceRef kSilent{4, "kr40", "rtu:/dev/ttyUSB0", 2, "device 4"};
const std::string kToken = "0123456789abcdefXYZ";
const char* const kTemperature = "回风温度当前值";

// A record whose return-air word (bytes 8..9) is `tenths`.
std::vector<unsigned char> record_with(unsigned tenths) {
  std::vector<unsigned char> record(368, 0);
  record[8] = static_cast<unsigned char>(tenths & 0xFF);
  record[9] = static_cast<unsigned char>(tenths >> 8);
  return record;
}

// Reads a record as the plug-in would, for the two members the tests look at.
Json::Value decode(const DeviceRef&, const unsigned char* record, std::size_t length) {
  if (length != 368) return Json::Value();
  Json::Value snapshot(Json::objectValue);
  snapshot[kTemperature] =
      static_cast<double>(static_cast<float>(record[8] | record[9] << 8) / 10.0F);
  snapshot["开关机"] = "开机";
  snapshot["火警故障"] = "正常";
  snapshot["AlertArray"]["火警故障"] = false;
  snapshot["更新时间"] = "2026-12-18 10:0:5";
  return snapshot;
}

class FakeSite : public SiteView {
 public:
  std::vector<DeviceStatus> devices() const override {
    DeviceStatus online;
    online.device = kUnit;
    online.state = DeviceState::online;
    online.rounds_completed = 12;
    online.rounds_abandoned = 1;
    online.failures.timeout = 2;
    online.failures.crc = 1;
    online.last_round_duration = std::chrono::milliseconds(480);
    online.last_round = RoundTime{1766052005, "2026-12-18 10:00:05"};
    DeviceStatus offline;
    offline.device = kSilent;
    offline.state = DeviceState::offline;
    return {online, offline};
  }

  void command(unsigned data_id, const ControlRequest& request, const std::string& source,
               const std::string& words, std::function<void(const CommandOutcome&)> done) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      asked.push_back({data_id, request, source, words});
    }
    done(outcome);
  }

  struct Asked {
    unsigned data_id;
    ControlRequest request;
    std::string source;
    std::string words;
  };
  AlarmSet alarms(unsigned data_id) const override {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = alarm_sets.find(data_id);
    return found == alarm_sets.end() ? AlarmSet{} : found->second;
  }

  // Acknowledges as the core does: once, an active alarm only.
  Ack acknowledge(unsigned data_id, const std::string& code, const std::string& by) override {
    std::lock_guard<std::mutex> lock(mutex);
    acks.push_back(code + " by " + by);
    for (ActiveAlarm& alarm : alarm_sets[data_id].active) {
      if (alarm.code != code) continue;
      if (alarm.ack) return Ack::already;
      alarm.ack = AlarmAck{RoundTime{1766052100, "2026-12-18 10:01:40"}, by};
      return Ack::done;
    }
    return Ack::not_active;
  }

  mutable std::mutex mutex;
  std::vector<Asked> asked;
  CommandOutcome outcome{1, true, "confirmed by the unit"};
  std::map<unsigned, AlarmSet> alarm_sets;
  std::vector<std::string> acks;
};

const RoundTime kFirst{1766052005, "2026-12-18 10:00:05"};
const RoundTime kLater{1766052010, "2026-12-18 10:00:10"};
const ActiveAlarm kFire{"601400101001",         "其它故障告警", "火警故障",
                        {"fire", "fire alarm"}, kFirst,         std::nullopt};
const ActiveAlarm kLeak{"601400301001", "其它故障告警", "地面漏水报警", {}, kLater, std::nullopt};

struct Stored {
  std::time_t time;
  std::vector<unsigned char> record;
};

// The page's own bounds, but a wrong token slowed by milliseconds, not seconds.
PageBounds quick_bounds() {
  PageBounds bounds = page_bounds();
  bounds.token.first_delay = std::chrono::milliseconds(1);
  bounds.token.max_delay = std::chrono::milliseconds(4);
  return bounds;
}

class PageServerTest : public ::testing::Test {
 protected:
  void start(bool commands, bool with_history = true,
             const std::string& chart_js = "/nonexistent/chart.min.js",
             const PageBounds& bounds = quick_bounds()) {
    PageConfig config;
    config.port = 0;
    config.commands = commands;
    config.raw_commands = raw_commands;
    config.token_name = "shift-a";
    if (commands) config.token = kToken;
    config.chart_js = chart_js;
    RecordSource source;
    AlarmLogSource alarm_log;
    if (with_history) {
      alarm_log = [this](unsigned data_id, std::time_t from, std::time_t to,
                         const std::function<bool(const AlarmLogEntry&)>& each) {
        for (const AlarmLogEntry& entry : log) {
          if (entry.data_id == data_id && entry.time >= from && entry.time <= to && !each(entry))
            return;
        }
      };
      source = [this](unsigned data_id, std::time_t from, std::time_t to,
                      const RecordVisitor& each) {
        ++history_reads;
        if (on_read) on_read(from, to);
        if (!history_readable) throw std::runtime_error("unable to open database file");
        if (data_id != kUnit.data_id) return;
        for (const Stored& s : stored) {
          if (s.time >= from && s.time <= to && !each(s.time, s.record.data(), s.record.size()))
            return;
        }
      };
    }
    const RecordDecoder counted = [this](const DeviceRef& device, const unsigned char* record,
                                         std::size_t length) {
      ++decodes;
      return decode(device, record, length);
    };
    server = std::make_unique<PageServer>(config,
                                          PageSources{site,
                                                      board,
                                                      {kUnit, kSilent},
                                                      source,
                                                      counted,
                                                      {{"kr40", {kTemperature, "当前电源电压"}}},
                                                      alarm_log},
                                          bounds);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }

  bool raw_commands = false;
  const std::shared_ptr<const DeviceProfile> profile =
      std::make_shared<const DeviceProfile>(read_device_profile(KR40_PROFILE_PATH));

  void round(unsigned tenths) {
    const auto record = record_with(tenths);
    const Json::Value snapshot = decode(kUnit, record.data(), record.size());
    const RoundTime time{1766052005, "2026-12-18 10:00:05"};
    board.store_round(RoundEvent{
        kUnit, time, record.data(), record.size(), std::chrono::milliseconds(400),
        std::make_shared<const RoundValues>(take_round_values(profile, time, snapshot))});
  }

  Json::Value json_of(const httplib::Result& result) {
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(result->body, value)) << result->body;
    return value;
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& token = kToken) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client->Post(path.c_str(), headers, body, "application/json");
  }

  FakeSite site;
  PageBoard board{{kUnit, kSilent}};
  std::vector<AlarmLogEntry> log;
  std::vector<Stored> stored;
  std::atomic<int> history_reads{0};
  std::function<void(std::time_t from, std::time_t to)> on_read;
  int decodes = 0;
  bool history_readable = true;
  std::unique_ptr<PageServer> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(PageServerTest, ListsTheDevicesWithStateCountersAndLastRound) {
  start(false);
  ActiveAlarm acknowledged = kLeak;
  acknowledged.ack = AlarmAck{kLater, "shift-a"};
  site.alarm_sets[3] = AlarmSet{true, kLater, {kFire, acknowledged}};
  const auto result = client->Get("/api/devices");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  const Json::Value devices = json_of(result)["devices"];
  ASSERT_EQ(devices.size(), 2U);
  const Json::Value& unit = devices[0];
  EXPECT_EQ(unit["data_id"].asUInt(), 3U);
  EXPECT_EQ(unit["type"].asString(), "kr40");
  EXPECT_EQ(unit["link"].asString(), "tcp:127.0.0.1:1502");
  EXPECT_EQ(unit["slave"].asInt(), 1);
  EXPECT_EQ(unit["state"].asString(), "online");
  EXPECT_EQ(unit["counters"]["rounds_completed"].asInt(), 12);
  EXPECT_EQ(unit["counters"]["rounds_abandoned"].asInt(), 1);
  EXPECT_EQ(unit["counters"]["failed_exchanges"]["timeout"].asInt(), 2);
  EXPECT_EQ(unit["counters"]["failed_exchanges"]["crc"].asInt(), 1);
  EXPECT_EQ(unit["last_round"].asString(), "2026-12-18 10:00:05");
  EXPECT_DOUBLE_EQ(unit["last_round_ms"].asDouble(), 480.0);
  EXPECT_EQ(unit["active_alarms"].asInt(), 2);
  EXPECT_EQ(unit["unacknowledged_alarms"].asInt(), 1);
  EXPECT_TRUE(unit["alarms_known"].asBool());
  EXPECT_EQ(devices[1]["state"].asString(), "offline");
  EXPECT_FALSE(devices[1]["alarms_known"].asBool());
  EXPECT_TRUE(devices[1]["last_round"].isNull());
}

TEST_F(PageServerTest, ValuesAreTheRoundsValuesObjectAfterItsFirstRound) {
  start(false);
  auto result = client->Get("/api/devices/3/values");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 503);
  EXPECT_THAT(json_of(result)["error"].asString(), HasSubstr("no round yet"));

  board.store_state(
      StateEvent{kSilent, DeviceState::offline, "read input registers 1..65: time-out"});
  result = client->Get("/api/devices/4/values");
  EXPECT_EQ(result->status, 503);
  EXPECT_THAT(json_of(result)["error"].asString(),
              HasSubstr("offline: read input registers 1..65"));

  round(231);
  result = client->Get("/api/devices/3/values");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
  const auto record = record_with(231);
  const Json::Value expected = round_values(kUnit, RoundTime{1766052005, "2026-12-18 10:00:05"},
                                            decode(kUnit, record.data(), record.size()));
  EXPECT_EQ(result->body, compact_json(expected) + "\n");
  EXPECT_THAT(result->body, HasSubstr("\"回风温度当前值\":23.1"));  // UTF-8, no float noise

  round(245);
  EXPECT_EQ(json_of(client->Get("/api/devices/3/values"))["values"][kTemperature].asDouble(), 24.5);
}

TEST_F(PageServerTest, UnknownDevicesAndPathsAre404) {
  start(false);
  for (const char* path : {"/api/devices/9/values", "/api/devices/9/alarms",
                           "/api/devices/9/history?key=x", "/api/devices/4294967296/values",
                           "/api/devices/x/values", "/api/nothing", "/nothing.html"}) {
    const auto result = client->Get(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 404) << path;
  }
  EXPECT_THAT(json_of(client->Get("/api/devices/9/values"))["error"].asString(),
              HasSubstr("no device 9"));
}

TEST_F(PageServerTest, AlarmsAreTheCoresActiveSetWithNamesAndAcknowledgements) {
  start(false);
  ActiveAlarm acknowledged = kLeak;
  acknowledged.ack = AlarmAck{kLater, "shift-a"};
  site.alarm_sets[3] = AlarmSet{true, kLater, {kFire, acknowledged}};
  Json::Value body = json_of(client->Get("/api/devices/3/alarms"));
  EXPECT_TRUE(body["known"].asBool());
  EXPECT_EQ(body["as_of"].asString(), kLater.text);
  const Json::Value& alarms = body["alarms"];
  ASSERT_EQ(alarms.size(), 2U);
  EXPECT_EQ(alarms[0]["code"].asString(), "601400101001");
  EXPECT_EQ(alarms[0]["id"].asString(), "fire");
  EXPECT_EQ(alarms[0]["english"].asString(), "fire alarm");
  EXPECT_EQ(alarms[0]["name"].asString(), "火警故障");
  EXPECT_EQ(alarms[0]["category"].asString(), "其它故障告警");
  EXPECT_EQ(alarms[0]["begin"].asString(), kFirst.text);
  EXPECT_FALSE(alarms[0]["acknowledged"].asBool());
  EXPECT_TRUE(alarms[1]["acknowledged"].asBool());
  EXPECT_EQ(alarms[1]["acknowledged_by"].asString(), "shift-a");
  EXPECT_EQ(alarms[1]["english"].asString(), "");  // no profile name: empty, not made up

  // Offline: the set as of its last round, said to be unknown.
  site.alarm_sets[4] = AlarmSet{false, kFirst, {kLeak}};
  body = json_of(client->Get("/api/devices/4/alarms"));
  EXPECT_FALSE(body["known"].asBool());
  EXPECT_EQ(body["as_of"].asString(), kFirst.text);
  EXPECT_EQ(body["alarms"].size(), 1U);
}

TEST_F(PageServerTest, AnAlarmIsAcknowledgedWithTheTokenUnderItsName) {
  start(true);
  site.alarm_sets[3] = AlarmSet{true, kLater, {kFire}};
  const std::string path = "/api/devices/3/alarms/601400101001/ack";
  struct Case {
    const char* token;
    int status;
  };
  for (const Case& c : {Case{"", 401}, Case{"wrong-token-of-enough-length", 401}}) {
    const auto refused = post(path, "", c.token);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status) << c.token;
  }
  EXPECT_TRUE(site.acks.empty());

  auto result = post(path, "");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200) << result->body;
  Json::Value body = json_of(result);
  EXPECT_TRUE(body["acknowledged"].asBool());
  EXPECT_EQ(body["acknowledged_by"].asString(), "shift-a");
  EXPECT_THAT(site.acks, ::testing::ElementsAre("601400101001 by shift-a"));
  EXPECT_EQ(result->body.find(kToken), std::string::npos);

  // Again: the first acknowledgement stands.
  result = post(path, "");
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(json_of(result)["acknowledged_at"].asString(), "2026-12-18 10:01:40");

  result = post("/api/devices/3/alarms/601400301001/ack", "");
  EXPECT_EQ(result->status, 409);
  EXPECT_THAT(json_of(result)["error"].asString(), HasSubstr("no active alarm 601400301001"));
  EXPECT_EQ(post("/api/devices/9/alarms/601400101001/ack", "")->status, 404);
}

TEST_F(PageServerTest, AlarmHistoryIsTheLogInTheRangeBoundedLikeTheTrends) {
  log.push_back({3, 1766052005, kFirst.text, kAlarmBegin, "601400101001", "fire", "fire alarm",
                 "火警故障", "其它故障告警", std::nullopt, ""});
  log.push_back({3, 1766052100, "2026-12-18 10:01:40", kAlarmAck, "601400101001", "fire",
                 "fire alarm", "火警故障", "其它故障告警", std::nullopt, "shift-a"});
  log.push_back({3, 1766052200, "2026-12-18 10:03:20", kAlarmEnd, "601400101001", "fire",
                 "fire alarm", "火警故障", "其它故障告警", 195, ""});
  log.push_back({4, 1766052200, "2026-12-18 10:03:20", kAlarmBegin, "601400301001", "", "",
                 "地面漏水报警", "其它故障告警", std::nullopt, ""});
  start(false);
  const auto result = client->Get("/api/devices/3/alarms/history?from=1766052000&to=1766052300");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200) << result->body;
  const Json::Value events = json_of(result)["events"];
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0]["event"].asString(), "begin");
  EXPECT_EQ(events[0]["english"].asString(), "fire alarm");
  EXPECT_EQ(events[1]["event"].asString(), "ack");
  EXPECT_EQ(events[1]["by"].asString(), "shift-a");
  EXPECT_EQ(events[2]["event"].asString(), "end");
  EXPECT_EQ(events[2]["duration_s"].asInt(), 195);
  EXPECT_FALSE(json_of(result)["truncated"].asBool());

  const auto narrow = client->Get("/api/devices/3/alarms/history?from=1766052006&to=1766052150");
  EXPECT_EQ(json_of(narrow)["events"].size(), 1U);

  struct Refused {
    const char* query;
    const char* why;
  };
  for (const Refused& r :
       {Refused{"?from=1766052300&to=1766052000", "from is after to"},
        Refused{"?from=0&to=1766052000", "longer than 7 days"},
        Refused{"?from=yesterday", "is no time"}, Refused{"?key=x", "not a parameter"}}) {
    const auto refused = client->Get(std::string("/api/devices/3/alarms/history") + r.query);
    ASSERT_TRUE(refused) << r.query;
    EXPECT_EQ(refused->status, 400) << r.query;
    EXPECT_THAT(json_of(refused)["error"].asString(), HasSubstr(r.why)) << r.query;
  }
}

TEST_F(PageServerTest, HistoryIsTheDecodedValueOfEachStoredRoundInTheRange) {
  for (unsigned i = 0; i < 10; ++i)
    stored.push_back({static_cast<std::time_t>(1766052000 + 5 * i), record_with(200 + i)});
  start(false);
  const auto result =
      client->Get("/api/devices/3/history?key=回风温度当前值&from=1766052010&to=1766052030");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const Json::Value body = json_of(result);
  EXPECT_EQ(body["records"].asInt(), 5);
  const Json::Value& points = body["points"];
  ASSERT_EQ(points.size(), 5U);
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(points[i][0].asInt64(), 1766052010 + 5 * i);
    EXPECT_DOUBLE_EQ(points[i][1].asDouble(), (202 + i) / 10.0);
  }
}

TEST_F(PageServerTest, HistoryOfALongRangeIsThinnedToAtMostTheBoundInOrder) {
  const std::time_t start_time = 1766000000;
  for (unsigned i = 0; i < 30000; ++i)
    stored.push_back({start_time + static_cast<std::time_t>(i), record_with(i % 500)});
  start(false);
  const auto result =
      client->Get(("/api/devices/3/history?key=回风温度当前值&from=" + std::to_string(start_time) +
                   "&to=" + std::to_string(start_time + 29999))
                      .c_str());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const Json::Value body = json_of(result);
  EXPECT_EQ(body["records"].asInt(), 30000);
  const Json::Value& points = body["points"];
  EXPECT_LE(points.size(), kMaxTrendPoints);
  EXPECT_GE(points.size(), kMaxTrendPoints / 2);  // thinned, not cut short
  EXPECT_EQ(points[0][0].asInt64(), start_time);
  EXPECT_GE(points[points.size() - 1][0].asInt64(), start_time + 29999 - 30);
  for (Json::ArrayIndex i = 1; i < points.size(); ++i)
    EXPECT_LT(points[i - 1][0].asInt64(), points[i][0].asInt64());
  // Each point is its record's own value, at the precision the unit's register carries.
  for (const Json::Value& point : points) {
    const unsigned i = static_cast<unsigned>(point[0].asInt64() - start_time);
    ASSERT_DOUBLE_EQ(point[1].asDouble(), (i % 500) / 10.0);
  }
}

TEST_F(PageServerTest, ATrendAskedAgainDecodesOnlyTheRoundsItHasNotSeen) {
  for (unsigned i = 0; i < 100; ++i)
    stored.push_back({static_cast<std::time_t>(1766052000 + i), record_with(200 + i)});
  start(false);
  const std::string path =
      "/api/devices/3/history?key=回风温度当前值&from=1766052000&to=1766052199";
  ASSERT_EQ(json_of(client->Get(path.c_str()))["points"].size(), 100U);
  EXPECT_EQ(decodes, 100);
  ASSERT_EQ(json_of(client->Get(path.c_str()))["points"].size(), 100U);
  EXPECT_EQ(decodes, 100);
  stored.push_back({1766052100, record_with(400)});
  // A round of the same second as one decoded, with other bytes, is a round of its own.
  stored[5].record = record_with(999);
  const Json::Value points = json_of(client->Get(path.c_str()))["points"];
  ASSERT_EQ(points.size(), 101U);
  EXPECT_EQ(decodes, 102);
  EXPECT_DOUBLE_EQ(points[5][1].asDouble(), 99.9);
  EXPECT_DOUBLE_EQ(points[100][1].asDouble(), 40.0);
}

struct BadQuery {
  std::string query;
  const char* message;
};

TEST_F(PageServerTest, HistoryRefusesWhatItCannotAnswerWith400AndAReason) {
  start(false);
  const BadQuery cases[] = {
      {"from=1766052010", "key is missing"},
      {"key=开关机", "not a numeric value of a kr40"},
      {"key=nothing", "\"nothing\" is not a numeric value"},
      {"key=回风温度当前值&from=yesterday", "from: \"yesterday\" is no time"},
      {"key=回风温度当前值&to=2026-02-31%2010:00", "to: \"2026-02-31 10:00\" is no time"},
      {"key=回风温度当前值&from=1766052010&to=1766052000", "from is after to"},
      {"key=回风温度当前值&from=1766052000&to=1767052000", "longer than 7 days"},
      {"key=回风温度当前值&limit=5", "\"limit\" is not a parameter"},
      // Bytes that are not UTF-8 are echoed as U+FFFD, never as they came.
      {"key=%FF%C3x", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\" is not a numeric value"},
      {"key=回风温度当前值&from=%C0%AF", "from: \"\xEF\xBF\xBD\xEF\xBF\xBD\" is no time"},
  };
  for (const BadQuery& c : cases) {
    const auto result = client->Get((std::string("/api/devices/3/history?") + c.query).c_str());
    ASSERT_TRUE(result) << c.query;
    EXPECT_EQ(result->status, 400) << c.query;
    EXPECT_THAT(json_of(result)["error"].asString(), HasSubstr(c.message)) << c.query;
  }
  EXPECT_EQ(history_reads, 0);  // refused before the store is asked
}

TEST_F(PageServerTest, HistoryOfASiteWithoutOneIs503) {
  start(false, false);
  const auto result = client->Get("/api/devices/3/history?key=回风温度当前值");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 503);
  EXPECT_THAT(json_of(result)["error"].asString(), HasSubstr("keeps no history"));
}

TEST_F(PageServerTest, HistoryThatCannotBeReadIs503WithTheReason) {
  history_readable = false;
  start(false);
  const auto result = client->Get("/api/devices/3/history?key=回风温度当前值");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 503);
  EXPECT_THAT(json_of(result)["error"].asString(),
              HasSubstr("the history cannot be read: unable to open database file"));
}

TEST_F(PageServerTest, CommandsAreRefusedWhenOff) {
  start(false);
  const auto result = post("/api/devices/3/command", R"({"command": "on"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 403);
  EXPECT_THAT(json_of(result)["error"].asString(), HasSubstr("commands are off"));
  EXPECT_TRUE(site.asked.empty());
}

TEST_F(PageServerTest, ACommandNeedsTheToken) {
  start(true);
  for (const std::string& token :
       {std::string(), std::string("wrong"), kToken + "x", kToken.substr(0, kToken.size() - 1)}) {
    const auto result = post("/api/devices/3/command", R"({"command": "on"})", token);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401) << token;
    EXPECT_EQ(result->get_header_value("WWW-Authenticate"),
              token.empty() ? "Bearer" : "Bearer error=\"invalid_token\"")
        << token;
    EXPECT_THAT(result->body, Not(HasSubstr(kToken))) << token;
  }
  // Another scheme carrying the right token is no bearer token.
  const auto basic = client->Post("/api/devices/3/command", {{"Authorization", "Basic " + kToken}},
                                  R"({"command": "on"})", "application/json");
  EXPECT_EQ(basic->status, 401);
  EXPECT_TRUE(site.asked.empty());
}

TEST_F(PageServerTest, ACommandWithTheTokenGoesToTheSiteAndItsOutcomeIsTheAnswer) {
  start(true);
  site.outcome = CommandOutcome{1, true, "confirmed by the unit"};
  auto result = post("/api/devices/3/command", R"({"command": "temperature", "value": 26})");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  Json::Value body = json_of(result);
  EXPECT_EQ(body["result"].asInt(), 1);
  EXPECT_TRUE(body["confirmed"].asBool());
  EXPECT_EQ(body["command"].asString(), "temperature 26");
  ASSERT_EQ(site.asked.size(), 1U);
  EXPECT_EQ(site.asked[0].data_id, 3U);
  EXPECT_EQ(site.asked[0].source, "http");
  EXPECT_EQ(site.asked[0].words, "temperature 26");
  const ControlRequest expected = parse_control({"temperature", "26"});
  EXPECT_EQ(site.asked[0].request.code, expected.code);
  EXPECT_EQ(site.asked[0].request.payload, expected.payload);

  site.outcome = CommandOutcome{3, true, "the unit's answer does not confirm the command"};
  result = post("/api/devices/3/command", R"({"command": "off"})");
  body = json_of(result);
  EXPECT_EQ(body["result"].asInt(), 3);
  EXPECT_FALSE(body["confirmed"].asBool());
  EXPECT_THAT(body["reason"].asString(), HasSubstr("does not confirm"));
  EXPECT_EQ(site.asked.back().request.code, parse_control({"off"}).code);
}

// Tenths are taken as the command line takes them.
TEST_F(PageServerTest, ASetpointWithATenthGoesToTheSiteAsTheCommandLineWouldSendIt) {
  start(true);
  site.outcome = CommandOutcome{1, true, "confirmed by the unit"};
  const struct {
    const char* query;
    std::vector<std::string> words;
  } cases[] = {
      {R"({"command": "temperature", "value": 24.5})", {"temperature", "24.5"}},
      {R"({"command": "humidity", "value": 45.0})", {"humidity", "45"}},
      {R"({"command": "temperature", "value": -0})", {"temperature", "0"}},
  };
  for (const auto& c : cases) {
    site.asked.clear();
    const auto result = post("/api/devices/3/command", c.query);
    ASSERT_TRUE(result) << c.query;
    ASSERT_EQ(result->status, 200) << c.query << ": " << result->body;
    ASSERT_EQ(site.asked.size(), 1U) << c.query;
    EXPECT_EQ(site.asked[0].words, c.words[0] + " " + c.words[1]);
    const ControlRequest expected = parse_control(c.words);
    EXPECT_EQ(site.asked[0].request.code, expected.code) << c.query;
    EXPECT_EQ(site.asked[0].request.payload, expected.payload) << c.query;
  }
}

TEST_F(PageServerTest, ACommandThatIsNotOneThePageSendsIsRefusedBeforeTheSite) {
  start(true);
  const BadQuery cases[] = {
      {R"({"command": "temperature", "value": 51})", "0 to 50"},
      {R"({"command": "humidity", "value": 101})", "0 to 100"},
      {R"({"command": "temperature", "value": 24.55})", "at most one decimal"},
      {R"({"command": "temperature", "value": 50.1})", "0 to 50"},
      {R"({"command": "temperature", "value": "24"})", "value: must be a number"},
      {R"({"command": "temperature"})", "value: missing for \"temperature\""},
      {R"({"command": "register", "address": 8, "value": 65535})",
       "takes only with http.raw_commands true"},
      {R"({"command": "registers", "address": 8, "values": [1]})",
       "takes only with http.raw_commands true"},
      {R"({"command": "reboot"})", "command: \"reboot\" is not one of \"on\", \"off\""},
      {R"({"command": "on", "value": 1})", "\"value\": not taken by \"on\""},
      {R"({"id": 1, "command": "on"})", "\"id\": not taken by \"on\""},
      {R"({"command": "on",})", "not JSON: line 1, column 18"},
      {R"(["on"])", "must be a JSON object"},
      {R"(on)", "not JSON"},
      {std::string(1000, '['), "not JSON: line 1, column 5: nested too deeply"},
      {R"({"command": "on"} // now)", "a comment"},
      {std::string("{\"command\": \"on\"}\0x", 20), "a NUL byte"},
      {"{\"command\": \"o\xC0n\"}", "not UTF-8"},
  };
  for (const BadQuery& c : cases) {
    const auto result = post("/api/devices/3/command", c.query);
    ASSERT_TRUE(result) << c.query;
    EXPECT_EQ(result->status, 400) << c.query;
    EXPECT_THAT(json_of(result)["error"].asString(), HasSubstr(c.message)) << c.query;
  }
  EXPECT_EQ(post("/api/devices/9/command", R"({"command": "on"})")->status, 404);
  const auto form = client->Post("/api/devices/3/command", {{"Authorization", "Bearer " + kToken}},
                                 "command=on", "application/x-www-form-urlencoded");
  EXPECT_EQ(form->status, 415);
  EXPECT_TRUE(site.asked.empty());
}

TEST_F(PageServerTest, RawWritesNeedTheSettingAndKeepToTheInterlock) {
  raw_commands = true;
  start(true);
  auto result =
      post("/api/devices/3/command", R"({"command": "register", "address": 40, "value": 5})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200) << result->body;
  result =
      post("/api/devices/3/command", R"({"command": "register", "address": 8, "value": 65535})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 400);
  EXPECT_THAT(json_of(result)["error"].asString(), HasSubstr("outside the interlock of 0 to 500"));
  ASSERT_EQ(site.asked.size(), 1U);
  EXPECT_EQ(site.asked[0].words, "register 40 5");
}

TEST_F(PageServerTest, ACommandTheDeviceHasNoRoomForIsTooManyRequests) {
  start(true);
  site.outcome = CommandOutcome{-1, false, "busy", true};
  const auto result = post("/api/devices/3/command", R"({"command": "on"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 429);
  EXPECT_EQ(json_of(result)["error"].asString(), "busy");
}

TEST_F(PageServerTest, RequestsBeyondTheBoundsAreRefused) {
  start(true);
  EXPECT_EQ(client->Get(("/api/devices/3/values" + std::string(300, 'x')).c_str())->status, 414);
  std::string many = "/api/devices/3/history?key=a";
  for (int i = 0; i < 9; ++i) many += "&p" + std::to_string(i) + "=1";
  EXPECT_EQ(client->Get(many.c_str())->status, 400);
  EXPECT_EQ(client->Get(("/api/devices/3/history?key=" + std::string(200, 'k')).c_str())->status,
            400);
  const auto big = post("/api/devices/3/command",
                        R"({"command": "on", "x": ")" + std::string(2000, 'x') + "\"}");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_TRUE(site.asked.empty());
}

TEST_F(PageServerTest, ServesThePageWithItsTypesAndPolicy) {
  start(false);
  const auto page = client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'none'"));
  EXPECT_THAT(page->body, HasSubstr("<script src=\"/page.js\""));
  const auto script = client->Get("/page.js");
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_THAT(script->body, HasSubstr("waiting for the unit…"));  // served as UTF-8, byte for byte
  EXPECT_EQ(client->Get("/page.css")->get_header_value("Content-Type"), "text/css; charset=utf-8");
}

TEST_F(PageServerTest, ChartJsComesFromWhereItIsInstalledOrIsSaidToBeMissing) {
  start(false);
  auto result = client->Get("/chart.js");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_THAT(result->body, HasSubstr("libjs-chart.js"));

  const auto path = std::filesystem::path(::testing::TempDir()) / "chart.min.js";
  std::ofstream(path) << "window.Chart = function () {};\n";
  server.reset();
  start(false, true, path.string());
  result = client->Get("/chart.js");
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "window.Chart = function () {};\n");
}

TEST_F(PageServerTest, AnAddressInUseIsAnErrorNamingIt) {
  start(false);
  PageConfig config;
  config.port = server->port();
  try {
    PageServer second(config, PageSources{site, board, {kUnit}, nullptr, decode, {}});
    FAIL() << "a second server bound the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("http.listen: cannot listen on 127.0.0.1:" +
                                     std::to_string(server->port())));
  }
}

TEST_F(PageServerTest, AnswersAsHttpClientsExpect) {
  start(true);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  };
  const Case cases[] = {
      {"PUT", "/api/devices/3/values", 405, "GET, HEAD"},
      {"DELETE", "/api/devices", 405, "GET, HEAD"},
      {"GET", "/api/devices/3/command", 405, "POST"},
      {"POST", "/", 405, "GET, HEAD"},
      {"GET", "/api/devices/3/valuesx", 404, ""},
      {"GET", "/metrics", 404, ""},
      {"PUT", "/api/nothing", 404, ""},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    if (std::string(c.method) != "GET" && std::string(c.method) != "DELETE") req.body = "{}";
    req.set_header("Content-Type", "application/json");
    const auto result = client->send(req);
    ASSERT_TRUE(result) << c.method << " " << c.path;
    EXPECT_EQ(result->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(result->get_header_value("Allow"), c.allow) << c.method << " " << c.path;
    if (std::string(c.path).compare(0, 5, "/api/") == 0) {
      EXPECT_FALSE(json_of(result)["error"].asString().empty()) << c.path;
    }
  }
  // A page rebound by DNS to this address is not served.
  const auto rebound = client->Get("/api/devices", {{"Host", "rebound.attacker.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 421);
  EXPECT_THAT(json_of(rebound)["error"].asString(), HasSubstr("names no address of this server"));
  EXPECT_TRUE(site.asked.empty());
}

TEST_F(PageServerTest, ACommandsContentTypeMustBeJsonExactly) {
  start(true);
  const BadQuery cases[] = {
      {"application/json", ""},
      {"application/json; charset=utf-8", ""},
      {"application/jsonfoo", "must be JSON"},
      {"application/json-seq", "must be JSON"},
      {"text/plain", "must be JSON"},
  };
  for (const BadQuery& c : cases) {
    const auto result =
        client->Post("/api/devices/3/command", {{"Authorization", "Bearer " + kToken}},
                     R"({"command": "on"})", c.query);
    ASSERT_TRUE(result) << c.query;
    EXPECT_EQ(result->status, std::string(c.message).empty() ? 200 : 415) << c.query;
    EXPECT_THAT(result->body, HasSubstr(c.message)) << c.query;
  }
  EXPECT_EQ(site.asked.size(), 2U);
}

TEST_F(PageServerTest, EachWrongTokenFromAClientWaitsLongerThanTheLast) {
  PageBounds bounds = page_bounds();
  bounds.token.first_delay = std::chrono::milliseconds(200);
  bounds.token.max_delay = std::chrono::milliseconds(800);
  start(true, true, "/nonexistent/chart.min.js", bounds);
  // The server holds each refusal at least its delay: lower bounds only.
  for (const auto least : {200, 400, 800, 800}) {
    const auto asked = std::chrono::steady_clock::now();
    const auto result = post("/api/devices/3/command", R"({"command": "on"})", "wrong-token");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(least));
  }
  EXPECT_TRUE(site.asked.empty());
}

TEST_F(PageServerTest, ATrendWaitingOnTheStoreHoldsUpNoOtherTrend) {
  for (unsigned i = 0; i < 100; ++i)
    stored.push_back({static_cast<std::time_t>(1766052000 + i), record_with(200 + i)});
  std::mutex mutex;
  std::condition_variable changed;
  bool first_inside = false;
  bool release = false;
  on_read = [&](std::time_t from, std::time_t) {
    if (from != 1766052000) return;
    std::unique_lock<std::mutex> lock(mutex);
    first_inside = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
  };
  start(false);
  // The client library's first use sets up what it shares between threads.
  ASSERT_EQ(client->Get("/api/site")->status, 200);
  std::atomic<int> slow_status{0};
  std::thread slow([&] {
    httplib::Client other("127.0.0.1", server->port());
    other.set_read_timeout(90);
    const auto result =
        other.Get("/api/devices/3/history?key=回风温度当前值&from=1766052000&to=1766052099");
    slow_status = result ? result->status : -1;
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return first_inside; });
  }
  const auto other =
      client->Get("/api/devices/3/history?key=回风温度当前值&from=1766052050&to=1766052099");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(json_of(other)["points"].size(), 50U);
  EXPECT_EQ(slow_status, 0) << "the first trend ended before it was let go";
  {
    const std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  slow.join();
  EXPECT_EQ(slow_status, 200);
}

TEST(QuietPluginLines, DropsAndCountsOnlyTheQuietThreadsLines) {
  ::testing::internal::CaptureStdout();
  const std::uint64_t before = QuietPluginLines::dropped();
  std::thread other;
  {
    const QuietPluginLines quiet;
    std::cout << "InitSetting 3 b_mode_:1" << std::endl << "here 1\nhere 2\n" << std::flush;
    other = std::thread([] { std::cout << "another thread's line\n" << std::flush; });
    other.join();
  }
  std::cout << "after\n" << std::flush;
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "another thread's line\nafter\n");
  EXPECT_EQ(QuietPluginLines::dropped() - before, 3U);
}

}  // namespace
