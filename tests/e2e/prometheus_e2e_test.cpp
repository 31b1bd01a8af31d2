// vornhost's metrics scraped by Debian's Prometheus server (on loopback, with
// a database of the test's own), against kr40-sim: every expression of the
// shipped dashboard returns series on a running site, and every shipped
// alerting rule loads and evaluates.

#include <functional>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/prometheus_process.h"

#ifdef VORNHOST_WITH_METRICS

namespace {

using Clock = std::chrono::steady_clock;

const std::string kDashboard = std::string(KR40_DOCS_DIR) + "/grafana/kr40.json";
const std::string kRules = std::string(KR40_DOCS_DIR) + "/prometheus/kr40.rules.yml";

Json::Value read_json(const std::string& path) {
  const std::string text = read_file(path);
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << path << ": " << errors;
  }
  return value;
}

// The dashboard's queries as Prometheus gets them from Grafana showing all
// units, its variables' selectors first: each variable replaced by its "All"
// value, the rate window by one that spans several of the test's one-second
// scrapes.
std::vector<std::string> dashboard_expressions(const Json::Value& dashboard) {
  std::vector<std::pair<std::string, std::string>> variables = {{"$__rate_interval", "10s"}};
  for (const Json::Value& variable : dashboard["templating"]["list"]) {
    if (variable["type"].asString() == "query") {
      variables.emplace_back("$" + variable["name"].asString(), variable["allValue"].asString());
    }
  }
  std::vector<std::string> expressions;
  // A variable's choices come from the series of its label_values(SELECTOR, LABEL).
  const std::regex label_values(R"(label_values\((.+), *\w+\))");
  for (const Json::Value& variable : dashboard["templating"]["list"]) {
    if (variable["type"].asString() != "query") continue;
    std::smatch selector;
    const std::string query = variable["definition"].asString();
    EXPECT_TRUE(std::regex_match(query, selector, label_values)) << query;
    if (!selector.empty()) expressions.push_back(selector[1].str());
  }
  std::function<void(const Json::Value&)> walk = [&](const Json::Value& panels) {
    for (const Json::Value& panel : panels) {
      if (panel["type"].asString() == "row") {
        walk(panel["panels"]);  // a collapsed row holds its panels
        continue;
      }
      EXPECT_FALSE(panel["targets"].empty()) << panel["title"].asString() << " has no query";
      for (const Json::Value& target : panel["targets"]) {
        expressions.push_back(target["expr"].asString());
      }
    }
  };
  walk(dashboard["panels"]);
  for (std::string& expression : expressions) {
    for (const auto& [name, value] : variables) {
      for (auto at = expression.find(name); at != std::string::npos;
           at = expression.find(name, at)) {
        expression.replace(at, name.size(), value);
      }
    }
    EXPECT_EQ(expression.find('$'), std::string::npos)
        << "a variable the dashboard does not define in " << expression;
  }
  return expressions;
}

// Reads the host's output until `done` holds or the patience runs out, so
// that its pipes never fill meanwhile.
bool wait_until(Process& host, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + PrometheusProcess::kPatience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    host.wait_for_errors([](const std::string&) { return false; }, std::chrono::milliseconds(200));
  }
  return true;
}

TEST(PrometheusServer, ScrapesTheSiteAndEveryDashboardPanelAndRuleHasSeries) {
  const auto dir = scratch_dir();
  auto sim = std::make_unique<SimProcess>(
      kSim, std::vector<std::string>{"--listen", "tcp:127.0.0.1:0"}, true);
  Json::Value site;
  site["plugin"] = kPlugin;
  site["history_db"] = (dir / "history.db").string();
  site["devices"].append(device_entry(5, sim->where()));
  site["metrics"]["listen"] = "127.0.0.1:0";
  write_json(dir / "site.json", site);
  Process host(kVornhost, {"run", "--config", (dir / "site.json").string()});
  std::smatch port;
  ASSERT_TRUE(host.wait_for_errors([&](const std::string& err) {
    return std::regex_search(err, port,
                             std::regex(R"(metrics: serving http://127\.0\.0\.1:(\d+)/metrics)"));
  })) << host.err();
  const std::string target = "127.0.0.1:" + port[1].str();
  ASSERT_TRUE(host.wait_for_errors([](const std::string& err) {
    return err.find("device 5: online") != std::string::npos;
  })) << host.err();

  PrometheusProcess prometheus(dir / "prometheus", {target}, {kRules});

  // Each panel's query has series: a value to show, not a filter that stays
  // empty while all is well.
  const std::vector<std::string> expressions = dashboard_expressions(read_json(kDashboard));
  ASSERT_FALSE(expressions.empty());
  for (const std::string& expression : expressions) {
    Json::Value answer;
    const bool series = wait_until(host, [&] {
      answer = prometheus.query(expression);
      return answer["status"].asString() == "success" && !answer["data"]["result"].empty();
    });
    EXPECT_TRUE(series) << expression << "\n" << answer.toStyledString();
  }

  // Every rule loaded, evaluated without error, and its expression a query
  // the server takes.
  Json::Value groups;
  const bool evaluated = wait_until(host, [&] {
    groups = prometheus.get("/api/v1/rules")["data"]["groups"];
    if (groups.empty()) return false;
    for (const Json::Value& group : groups) {
      for (const Json::Value& rule : group["rules"]) {
        if (rule["health"].asString() != "ok") return false;
      }
    }
    return true;
  });
  EXPECT_TRUE(evaluated) << groups.toStyledString() << prometheus.log_text();
  std::set<std::string> alerts;
  for (const Json::Value& group : groups) {
    for (const Json::Value& rule : group["rules"]) {
      alerts.insert(rule["name"].asString());
      const Json::Value answer = prometheus.query(rule["query"].asString());
      EXPECT_EQ(answer["status"].asString(), "success") << rule["query"].asString() << "\n"
                                                        << answer.toStyledString();
    }
  }
  EXPECT_EQ(alerts, (std::set<std::string>{"KR40UnitOffline", "KR40AlarmActive",
                                           "KR40ReturnAirTemperatureOffSetpoint"}));

  prometheus.stop();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0) << host.err();
}

}  // namespace

#endif  // VORNHOST_WITH_METRICS
