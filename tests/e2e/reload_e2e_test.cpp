// A site checked whole before anything of it opens (`vornhost check`, and
// `run` refusing without leaving anything behind), and a running site that
// takes a new configuration on SIGHUP, or refuses it and goes on as it was.

#include <algorithm>
#include <cstdint>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::seconds kLongPatience{60};

std::unique_ptr<SimProcess> start_sim(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--listen", "tcp:127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  auto sim = std::make_unique<SimProcess>(kSim, all, true);
  sim->where();
  return sim;
}

// The checks of a site's listeners need two of them: the metrics section,
// which a build without prometheus-cpp (the armhf one) does not have, and the
// page.
#ifdef VORNHOST_WITH_METRICS
std::string loopback(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// A site with every sink whose section needs no server of its own.
Json::Value full_site(const std::string& link, int metrics_port, int page_port) {
  Json::Value site;
  site["plugin"] = kPlugin;
  site["devices"].append(device_entry(5, link));
  site["history_keep_days"] = 30;
  site["metrics"]["listen"] = loopback(metrics_port);
  site["http"]["listen"] = loopback(page_port);
  return site;
}

int run_to_end(const std::vector<std::string>& args, std::string& err) {
  Process program(kVornhost, args);
  const int status = program.wait_exit(kLongPatience);
  err = program.err();
  return status;
}

// `check` reads everything run reads and opens nothing: it is good while the
// sinks' ports are held by others (run could not bind them), the unit is never
// connected to and no database is made; run, on the same file, is refused by
// the port it cannot take and leaves no database behind either.
TEST(CheckASite, OpensNoLinePortOrFile) {
  const auto dir = scratch_dir();
  SilentListener unit;
  SilentListener metrics_port_taken;
  SilentListener page_port_taken;
  const auto config = dir / "site.json";
  write_json(config, full_site("tcp:" + loopback(unit.port()), metrics_port_taken.port(),
                               page_port_taken.port()));

  std::string err;
  EXPECT_EQ(run_to_end({"check", "--config", config.string()}, err), 0) << err;
  EXPECT_THAT(err, HasSubstr("vornhost: " + config.string() +
                             " is good: 1 device(s); sinks from history_db, metrics, http"));
  EXPECT_FALSE(unit.was_connected());
  EXPECT_FALSE(std::filesystem::exists(history_db(dir)));

  EXPECT_EQ(run_to_end({"run", "--config", config.string()}, err), 2) << err;
  EXPECT_THAT(err, HasSubstr(std::to_string(metrics_port_taken.port())));
  EXPECT_FALSE(unit.was_connected());
  EXPECT_FALSE(std::filesystem::exists(history_db(dir))) << "made before the refusal";
}

// Every section is checked before the first port, file or database opens:
// a refusal, the same from check and from run, leaves nothing behind.
TEST(CheckASite, RefusesAsRunRefusesBeforeAnythingOpens) {
  const auto dir = scratch_dir();
  SilentListener unit;
  const int port = free_loopback_port();
  const std::string link = "tcp:" + loopback(unit.port());
  struct Case {
    const char* what;
    std::function<void(Json::Value&)> edit;
    std::string says;
  };
  const Case cases[] = {
      {"the page on the metrics' port", [](Json::Value&) {},
       "vornhost: http.listen: port " + std::to_string(port) + " is already metrics.listen's (" +
           loopback(port) + ")"},
      {"the page on every address, at the metrics' port",
       [&](Json::Value& site) { site["http"]["listen"] = "0.0.0.0:" + std::to_string(port); },
       "vornhost: http.listen: port " + std::to_string(port) + " is already metrics.listen's"},
      {"a bad history member",
       [](Json::Value& site) {
         site["http"]["listen"] = "127.0.0.1:0";
         site["history_keep_days"] = -1;
       },
       "vornhost: history_keep_days: must be a whole number from 0 to 36500"},
      {"one unit under two spellings",
       [&](Json::Value& site) {
         site["http"]["listen"] = "127.0.0.1:0";
         Json::Value again = device_entry(6, "tcp:localhost:" + std::to_string(unit.port()));
         site["devices"].append(again);
       },
       "vornhost: devices[1].slave: 1 is already devices[0]'s on " + link + ", the line " +
           "tcp:localhost:" + std::to_string(unit.port()) + " reaches too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value site = full_site(link, port, port);
    c.edit(site);
    const auto config = dir / "site.json";
    write_json(config, site);
    std::string checked;
    std::string ran;
    EXPECT_EQ(run_to_end({"check", "--config", config.string()}, checked), 2) << checked;
    EXPECT_EQ(run_to_end({"run", "--config", config.string()}, ran), 2) << ran;
    EXPECT_THAT(ran, HasSubstr(c.says));
    EXPECT_EQ(checked, ran);
    EXPECT_THAT(ran, Not(HasSubstr("metrics: serving")));
    EXPECT_THAT(ran, Not(HasSubstr("the page is on")));
    EXPECT_FALSE(std::filesystem::exists(history_db(dir)));
    EXPECT_FALSE(unit.was_connected());
  }
}

// Listeners that the system lets bind side by side are no clash: any free
// port for both, or one port on two addresses.
TEST(CheckASite, TakesListenersThatDoNotClash) {
  const auto dir = scratch_dir();
  const int port = free_loopback_port();
  const struct {
    std::string metrics, page;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1:0"},
      {loopback(port), "127.0.0.2:" + std::to_string(port)},
      {loopback(port), loopback(port + 1 > 65535 ? port - 1 : port + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metrics + " and " + c.page);
    Json::Value site = full_site("tcp:127.0.0.1:502", 0, 0);
    site["metrics"]["listen"] = c.metrics;
    site["http"]["listen"] = c.page;
    write_json(dir / "site.json", site);
    std::string err;
    EXPECT_EQ(run_to_end({"check", "--config", (dir / "site.json").string()}, err), 0) << err;
  }
}

#endif  // VORNHOST_WITH_METRICS

// The stamps of the device's stored records, in order.
std::vector<std::int64_t> stored_times(const std::filesystem::path& dir, unsigned data_id) {
  std::vector<std::int64_t> times;
  HistoryReader(history_db(dir))
      .records(data_id, INT64_MIN, INT64_MAX, [&](const StoredRecord& record) {
        times.push_back(record.time);
        return true;
      });
  return times;
}

long completed_rounds(const std::string& err, unsigned data_id) {
  const std::regex line("device " + std::to_string(data_id) +
                        " \\(kr40 on [^)]*\\): [a-z]+; rounds: (\\d+) completed");
  long last = -1;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it) {
    last = std::stol((*it)[1]);
  }
  return last;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}


// SIGHUP against a running site: a device added and its history section
// changed are taken (the history store and the page made anew), a broken
// configuration is refused with its reason, a device removed goes; all the
// while the first device polls at its pace and every round it completed is
// stored.
TEST(ReloadASite, TakesAGoodConfigurationRefusesABadOneAndKeepsTheOthersPolling) {
  const auto dir = scratch_dir();
  auto sim = start_sim({"--slave", "1", "--slave", "2"});
  const auto config = dir / "site.json";
  const auto entry = [&](unsigned data_id, int slave) {
    Json::Value device = device_entry(data_id, sim->where(), slave);
    device["interval_ms"] = 1000;
    return device;
  };
  Json::Value site;
  site["plugin"] = kPlugin;
  site["devices"].append(entry(5, 1));
  site["history_keep_days"] = 30;
  site["http"]["listen"] = "127.0.0.1:0";
  write_json(config, site);
  Process host(kVornhost, {"run", "--config", config.string()});
  ASSERT_TRUE(host.wait_for_errors(
      [](const std::string& err) { return err.find("vornhost: running") != std::string::npos; },
      kLongPatience))
      << host.err();
  ASSERT_TRUE(wait_for_records(dir, 5, 2)) << host.err();

  const auto reload = [&](const std::string& until) {
    const std::size_t before = occurrences(host.err(), until);
    host.signal(SIGHUP);
    return host.wait_for_errors(
        [&](const std::string& err) { return occurrences(err, until) > before; }, kLongPatience);
  };
  site["devices"].append(entry(6, 2));
  site["history_keep_days"] = 31;
  write_json(config, site);
  ASSERT_TRUE(reload("vornhost: reloaded: 2 device(s)")) << host.err();
  EXPECT_THAT(host.err(),
              HasSubstr("vornhost: device 6 (kr40 on " + sim->where() + ", slave 2): added"));
  EXPECT_THAT(host.err(), HasSubstr("vornhost: history_db: made anew from its changed section"));
  EXPECT_THAT(host.err(), HasSubstr("vornhost: http: made anew from its changed section"));
  ASSERT_TRUE(wait_for_records(dir, 6, 2)) << host.err();

  std::ofstream(config) << R"({"plugin": ")" << kPlugin << R"(", "devices": [)"
                        << R"({"type": "kr40", "data_id": 5, "link": ")" << sim->where()
                        << R"(", "slave": "one"}]})";
  ASSERT_TRUE(reload("vornhost: reload refused: ")) << host.err();
  EXPECT_THAT(host.err(), HasSubstr("vornhost: reload refused: devices[0].slave: must be a whole "
                                    "number; the site goes on as it was"));
  Json::Value other_plugin = site;
  other_plugin["plugin"] = (dir / "libkr40-next.so").string();
  write_json(config, other_plugin);
  ASSERT_TRUE(reload("vornhost: reload refused: ")) << host.err();
  EXPECT_THAT(host.err(),
              HasSubstr("vornhost: reload refused: plugin: " + (dir / "libkr40-next.so").string() +
                        " is not the plug-in the site runs (" + kPlugin +
                        "); another plug-in takes a restart; the site goes on as it "
                        "was"));
  const std::size_t stored_of_6 = stored_records(dir, 6).size();
  ASSERT_TRUE(wait_for_records(dir, 6, stored_of_6 + 2)) << "the refusal stopped device 6";

  site["devices"][1]["interval_ms"] = 700;
  write_json(config, site);
  ASSERT_TRUE(reload("vornhost: reloaded: 2 device(s)")) << host.err();
  EXPECT_THAT(host.err(), HasSubstr("vornhost: device 6 (kr40 on " + sim->where() +
                                    ", slave 2): changed, made anew"));
  ASSERT_TRUE(wait_for_records(dir, 6, stored_records(dir, 6).size() + 2)) << host.err();

  site["devices"].resize(1);
  write_json(config, site);
  ASSERT_TRUE(reload("vornhost: reloaded: 1 device(s)")) << host.err();
  EXPECT_THAT(host.err(),
              HasSubstr("vornhost: device 6 (kr40 on " + sim->where() + ", slave 2): removed"));
  EXPECT_THAT(host.err(), Not(HasSubstr("vornhost: device 5 (kr40")))
      << "the unchanged device was touched";
  ASSERT_TRUE(wait_for_records(dir, 5, stored_records(dir, 5).size() + 2)) << host.err();

  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(kLongPatience), 0) << host.err();
  const std::string err = host.err();
  const std::string last_counters = err.substr(err.rfind("vornhost: stopping"));
  EXPECT_THAT(last_counters, Not(HasSubstr("device 6 (kr40")));

  // Rounds a second apart, stamped in whole seconds: four seconds between
  // two stored rounds would be a gap of three rounds or more.
  const std::vector<std::int64_t> times = stored_times(dir, 5);
  ASSERT_GE(times.size(), 6u);
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_LE(times[i] - times[i - 1], 3) << "a gap in device 5's rounds before record " << i;
  }
  EXPECT_EQ(static_cast<long>(times.size()), completed_rounds(err, 5))
      << "rounds completed but not stored across the history's change";
}

}  // namespace
