// The page's API of `vornhost run` against kr40-sim on loopback, asked by an
// HTTP client as a browser would.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>

#include "core/round_values.h"
#include "tests/e2e/e2e_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kToken = "e2e-token-0123456789abcdef";
const char* const kTemperature = "回风温度当前值";

Json::Value json_of(const httplib::Result& result) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(result->body, value)) << result->body;
  return value;
}

// vornhost run with the page on a free loopback port: device 1 on the
// simulator, device 2 on a port that never answers.
class PageRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch_dir();
    sim = std::make_unique<SimProcess>(
        kSim, std::vector<std::string>{"--listen", "tcp:127.0.0.1:0"}, true);
    sim->where();
    ASSERT_EQ(sim->command("set ir 3 231"), "ok");
    const auto token = dir / "page.token";
    std::ofstream(token) << kToken << "\n";
    ::chmod(token.c_str(), 0600);

    Json::Value site;
    site["plugin"] = kPlugin;
    site["history_db"] = (dir / "history.db").string();
    site["devices"].append(device_entry(1, sim->where()));
    site["devices"].append(device_entry(2, "tcp:127.0.0.1:" + std::to_string(silent.port())));
    site["http"]["listen"] = "127.0.0.1:0";
    site["http"]["commands"] = true;
    site["http"]["token_file"] = token.string();
    site["http"]["token_name"] = "shift-a";
    write_json(dir / "site.json", site);
    std::vector<std::string> command = wrapper;
    command.insert(command.end(), kVornhost.begin(), kVornhost.end());
    host = std::make_unique<Process>(
        command, std::vector<std::string>{"run", "--config", (dir / "site.json").string()});
    std::smatch url;
    static const std::regex page(R"(the page is on http://127\.0\.0\.1:(\d+)/)");
    ASSERT_TRUE(host->wait_for_errors([&](const std::string& err) {
      return std::regex_search(err, url, page);
    })) << host->err();
    page_port = std::stoi(url[1]);
    client = std::make_unique<httplib::Client>("127.0.0.1", page_port);
    client->set_read_timeout(30, 0);
  }

  void TearDown() override {
    if (!host) return;
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(), 0) << host->err();
  }

  // Asks `path` until `done` holds for its answer, within a bound; the last answer.
  Json::Value eventually(const std::string& path,
                         const std::function<bool(const Json::Value&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + Process::kPatience;
    Json::Value last;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto result = client->Get(path.c_str());
      if (result && result->status == 200) {
        last = json_of(result);
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << path << ": not as awaited within " << Process::kPatience.count()
                  << " s; last: " << compact_json(last);
    return last;
  }

  Json::Value first_values() {
    return eventually("/api/devices/1/values", [](const Json::Value&) { return true; });
  }

  httplib::Result command(const std::string& body, const std::string& token) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client->Post("/api/devices/1/command", headers, body, "application/json");
  }

  std::vector<std::string> wrapper;  // what starts vornhost, before it
  std::filesystem::path dir;
  SilentListener silent;
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<Process> host;
  std::unique_ptr<httplib::Client> client;
  int page_port = 0;
};

TEST_F(PageRun, ValuesAreThoseOfThePlugInsSnapshotOfWhatTheUnitServes) {
  const Json::Value values = first_values()["values"];
  EXPECT_EQ(values[kTemperature].asDouble(), 23.1);
  EXPECT_EQ(values["开关机"].asString(), "开机");
  EXPECT_FALSE(values["火警故障"].asBool());

  // The same values as the plug-in's own document of the unit, read by
  // `vornhost snapshot` on its own.
  Process snapshot(kVornhost, {"snapshot", "--plugin", kPlugin, "--link", sim->where()});
  ASSERT_EQ(snapshot.wait_exit(), 0) << snapshot.err();
  Json::Value document;
  ASSERT_TRUE(Json::Reader().parse(snapshot.out(), document)) << snapshot.out();
  const DeviceRef device{1, "kr40", sim->where(), 1, "device 1"};
  EXPECT_EQ(compact_json(values), compact_json(round_values(device, {}, document)["values"]));
  EXPECT_EQ(values.size(), 58U + 1U + 132U);
}

TEST_F(PageRun, ListsBothDevicesAndTellsWhyOneHasNoValues) {
  first_values();
  const Json::Value devices = json_of(client->Get("/api/devices"))["devices"];
  ASSERT_EQ(devices.size(), 2U);
  EXPECT_EQ(devices[0]["data_id"].asUInt(), 1U);
  EXPECT_EQ(devices[0]["state"].asString(), "online");
  EXPECT_EQ(devices[0]["link"].asString(), sim->where());
  EXPECT_GE(devices[0]["counters"]["rounds_completed"].asInt(), 1);
  EXPECT_TRUE(devices[0]["last_round"].isString());
  EXPECT_EQ(devices[1]["data_id"].asUInt(), 2U);
  EXPECT_NE(devices[1]["state"].asString(), "online");
  EXPECT_TRUE(devices[1]["last_round"].isNull());

  const auto silent_values = client->Get("/api/devices/2/values");
  ASSERT_TRUE(silent_values);
  EXPECT_EQ(silent_values->status, 503);
  EXPECT_THAT(json_of(silent_values)["error"].asString(), HasSubstr("no round yet"));
  const auto unknown = client->Get("/api/devices/9/values");
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(PageRun, AlarmsComeAndGoWithTheUnitsInput) {
  first_values();
  const auto count = [](std::size_t n) {
    return [n](const Json::Value& body) { return body["alarms"].size() == n; };
  };
  EXPECT_EQ(json_of(client->Get("/api/devices/1/alarms"))["alarms"].size(), 0U);
  ASSERT_EQ(sim->command("set input 1 1"), "ok");
  const Json::Value alarms = eventually("/api/devices/1/alarms", count(1))["alarms"];
  ASSERT_EQ(alarms.size(), 1U);
  EXPECT_EQ(alarms[0]["name"].asString(), "火警故障");
  EXPECT_EQ(alarms[0]["category"].asString(), "其它故障告警");
  EXPECT_FALSE(alarms[0]["begin"].asString().empty());
  // The values of the same rounds say so too.
  eventually("/api/devices/1/values",
             [](const Json::Value& body) { return body["values"]["火警故障"].asBool(); });
  ASSERT_EQ(sim->command("set input 1 0"), "ok");
  eventually("/api/devices/1/alarms", count(0));
}

TEST_F(PageRun, AnAlarmIsAcknowledgedWithTheTokenUnderItsNameUntilItEnds) {
  first_values();
  ASSERT_EQ(sim->command("set input 1 1"), "ok");
  const auto unacknowledged = [](const Json::Value& body) {
    return body["alarms"].size() == 1 && !body["alarms"][0]["acknowledged"].asBool();
  };
  const Json::Value active = eventually("/api/devices/1/alarms", unacknowledged)["alarms"][0];
  EXPECT_EQ(active["id"].asString(), "fire_alarm");
  EXPECT_EQ(active["english"].asString(), "Fire alarm");
  const std::string ack = "/api/devices/1/alarms/" + active["code"].asString() + "/ack";
  const auto post = [&](const std::string& token) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client->Post(ack.c_str(), headers, "", "application/json");
  };
  for (const std::string& token : {std::string(), std::string("not-the-token-0123456789")}) {
    const auto refused = post(token);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
  }
  EXPECT_FALSE(json_of(client->Get("/api/devices/1/alarms"))["alarms"][0]["acknowledged"].asBool());
  const auto done = post(kToken);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(json_of(done)["acknowledged_by"].asString(), "shift-a");
  const Json::Value listed = json_of(client->Get("/api/devices"))["devices"][0];
  EXPECT_EQ(listed["active_alarms"].asInt(), 1);
  EXPECT_EQ(listed["unacknowledged_alarms"].asInt(), 0);

  // Ended and begun again, it needs a new acknowledgement.
  ASSERT_EQ(sim->command("set input 1 0"), "ok");
  eventually("/api/devices/1/alarms", [](const Json::Value& b) { return b["alarms"].empty(); });
  ASSERT_EQ(sim->command("set input 1 1"), "ok");
  eventually("/api/devices/1/alarms", unacknowledged);

  const Json::Value events = eventually("/api/devices/1/alarms/history", [](const Json::Value& b) {
    return b["events"].size() >= 4;
  })["events"];
  std::vector<std::string> seen;
  for (const Json::Value& event : events) {
    seen.push_back(event["event"].asString() +
                   (event["by"].isString() ? " by " + event["by"].asString() : ""));
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("begin", "ack by shift-a", "end", "begin"));
  EXPECT_TRUE(events[2]["duration_s"].isIntegral());
  // The token is neither said nor stored.
  EXPECT_EQ(host->err().find(kToken), std::string::npos);
  EXPECT_TRUE(host->wait_for_errors([](const std::string& err) {
    return err.find("device 1: alarm acknowledged by shift-a") != std::string::npos;
  })) << host->err();
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait_exit(), 0) << host->err();
  host.reset();
  for (const char* file : {"history.db", "history.db-wal"}) {
    if (std::filesystem::exists(dir / file)) {
      EXPECT_EQ(read_file(dir / file).find(kToken), std::string::npos) << file;
    }
  }
}

TEST_F(PageRun, AUnitThatNeverAnswersHasTheLostLinkAlarmAndUnknownAlarms) {
  const Json::Value body = eventually("/api/devices/2/alarms",
                                      [](const Json::Value& b) { return b["alarms"].size() == 1; });
  EXPECT_FALSE(body["known"].asBool());
  EXPECT_TRUE(body["as_of"].isNull());  // never polled
  EXPECT_EQ(body["alarms"][0]["id"].asString(), "communication_lost");
  EXPECT_EQ(body["alarms"][0]["code"].asString(), "HOST-LINK-01");
  // The unit that answers has its alarms known, none active.
  const Json::Value answering =
      eventually("/api/devices/1/alarms", [](const Json::Value& b) { return b["known"].asBool(); });
  EXPECT_TRUE(answering["alarms"].empty());
}

TEST_F(PageRun, HistoryIsTheStoredRoundsOfTheKeyAndRefusesWhatItCannotAnswer) {
  const std::string trend =
      "/api/devices/1/history?key=%E5%9B%9E%E9%A3%8E%E6%B8%A9%E5%BA%A6%E5%BD%93%E5%89%8D%E5%80%BC";
  const Json::Value body =
      eventually(trend, [](const Json::Value& b) { return b["records"].asInt() >= 3; });
  ASSERT_GE(body["points"].size(), 1U);
  EXPECT_LE(body["points"].size(), body["records"].asUInt());
  for (const Json::Value& point : body["points"]) EXPECT_EQ(point[1].asDouble(), 23.1);

  for (const char* query : {"key=nothing", "key=%E5%BC%80%E5%85%B3%E6%9C%BA",
                            "key=%E5%9B%9E%E9%A3%8E%E6%B8%A9%E5%BA%A6%E5%BD%93%E5%89%8D%E5%80%BC"
                            "&from=soon"}) {
    const auto refused = client->Get((std::string("/api/devices/1/history?") + query).c_str());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << query;
  }
}

TEST_F(PageRun, ASetpointWithTheTokenIsAppliedAndWithoutItRefused) {
  first_values();
  for (const std::string& token : {std::string(), std::string("not-the-token-0123456789")}) {
    const auto refused = command(R"({"command": "temperature", "value": 26})", token);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_THAT(refused->get_header_value("WWW-Authenticate"), StartsWith("Bearer"));
  }
  EXPECT_EQ(sim->command("get hr 8"), "240");
  const auto interlocked = command(R"({"command": "temperature", "value": 60})", kToken);
  EXPECT_EQ(interlocked->status, 400);
  EXPECT_EQ(sim->command("get hr 8"), "240");

  const auto done = command(R"({"command": "temperature", "value": 26})", kToken);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(json_of(done)["result"].asInt(), 1) << done->body;
  EXPECT_EQ(sim->command("get hr 8"), "260");
  // The first refusal is logged at once with its client; the token never reaches the log.
  EXPECT_TRUE(host->wait_for_errors([](const std::string& err) {
    return err.find("http: 1 request without the right token") != std::string::npos;
  })) << host->err();
  EXPECT_THAT(host->err(), HasSubstr("from 127.0.0.1 (1)\n"));
  EXPECT_EQ(host->err().find(kToken), std::string::npos);
}

TEST_F(PageRun, HostileCommandBodiesAreRefusedAndTheHostGoesOn) {
  const std::string before = first_values()["time"].asString();
  const struct {
    std::string body;
    const char* reason;
  } cases[] = {
      {std::string(1000, '['), "not JSON: line 1, column 5: nested too deeply"},
      {R"({"command": /* warm */ "temperature", "value": 26})", "a comment"},
      {std::string("{\"command\": \"off\"}\0{\"x\": 1}", 27), "a NUL byte"},
      {"{\"command\": \"o\xFF\"}", "not UTF-8"},
      {R"({"command": "register", "address": 8, "value": 65535})",
       "only with http.raw_commands true"},
  };
  for (const auto& c : cases) {
    const auto refused = command(c.body, kToken);
    ASSERT_TRUE(refused) << c.reason;
    EXPECT_EQ(refused->status, 400) << refused->body;
    EXPECT_THAT(json_of(refused)["error"].asString(), HasSubstr(c.reason));
  }
  EXPECT_EQ(sim->command("get hr 8"), "240");
  EXPECT_EQ(sim->command("get coil 14"), "1");
  // Rounds go on after them.
  eventually("/api/devices/1/values",
             [&](const Json::Value& v) { return v["time"].asString() != before; });
}

// The host under a low descriptor limit, as a small unit has.
class PageRunWithFewDescriptors : public PageRun {
 protected:
  static constexpr int kDescriptors = 256;
  PageRunWithFewDescriptors() {
    wrapper = {"/usr/bin/prlimit",
               "--nofile=" + std::to_string(kDescriptors) + ":" + std::to_string(kDescriptors),
               "--"};
  }

  int open_descriptors() const {
    const auto fds = std::filesystem::path("/proc") / std::to_string(host->pid()) / "fd";
    std::error_code error;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator(fds, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
      ++count;
    return count;
  }
};

// 300 connections from 30 addresses: the page takes its 64, each of two
// descriptors, and the rest wait in the kernel, so the host keeps
// descriptors for its links and goes on polling.
TEST_F(PageRunWithFewDescriptors, AConnectionFloodLeavesTheLinksTheirDescriptors) {
  const long rounds_before =
      first_values().isObject()
          ? json_of(client->Get("/api/devices"))["devices"][0]["counters"]["rounds_completed"]
                .asInt64()
          : 0;
  const int before = open_descriptors();
  ASSERT_GT(before, 0);
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<unsigned>(i % 30));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(page_port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // in progress, not waited for
    flood.push_back(fd);
  }
  int most = before;
  for (int i = 0; i < 30; ++i) {
    most = std::max(most, open_descriptors());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const int fd : flood) ::close(fd);
  EXPECT_LE(most, before + 2 * 64 + 8) << "descriptors: " << before << " before the flood";
  EXPECT_LT(most, kDescriptors);
  // Polling went on, and the page serves again.
  const Json::Value devices = eventually("/api/devices", [&](const Json::Value& body) {
    return body["devices"][0]["counters"]["rounds_completed"].asInt64() >= rounds_before + 5;
  });
  EXPECT_EQ(devices["devices"][0]["state"].asString(), "online");
  EXPECT_THAT(host->err(), Not(HasSubstr("Too many open files")));
}

}  // namespace
