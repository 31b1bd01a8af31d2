#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/reader.h>
#include <json/value.h>

#include "tests/support/child_process.h"
#include "tests/support/loopback.h"

// Debian's Prometheus server, run by a test on a free loopback port with its
// configuration and database in the test's own folder, scraping the given
// targets every second and evaluating the rule files as often; stopped and
// waited for when the test is done.
class PrometheusProcess {
 public:
  static constexpr std::chrono::seconds kPatience{60};

  PrometheusProcess(std::filesystem::path dir, const std::vector<std::string>& targets,
                    const std::vector<std::string>& rule_files)
      : dir_(std::move(dir)), port_(free_loopback_port()) {
    std::filesystem::create_directories(dir_ / "data");
    write_config(targets, rule_files);
    const int log =
        ::open((dir_ / "prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = start_child({"/usr/bin/prometheus"},
                       {"--config.file=" + (dir_ / "prometheus.yml").string(),
                        "--storage.tsdb.path=" + (dir_ / "data").string(),
                        "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                       -1, log, log);
    ::close(log);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline || ended()) {
        stop();
        throw std::runtime_error("prometheus did not start on port " + std::to_string(port_) +
                                 ":\n" + log_text());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~PrometheusProcess() {
    try {
      stop();
    } catch (const std::exception&) {
      // reap_child killed it
    }
  }
  PrometheusProcess(const PrometheusProcess&) = delete;
  PrometheusProcess& operator=(const PrometheusProcess&) = delete;

  int port() const { return port_; }

  // The answer of GET `path` of its HTTP API as JSON; null when there is no
  // answer or it is not JSON.
  Json::Value get(const std::string& path, const httplib::Params& params = {}) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(10));
    const auto reply = client.Get(path, params, httplib::Headers{});
    Json::Value answer;
    if (!reply) return answer;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string& body = reply->body;
    if (!reader->parse(body.data(), body.data() + body.size(), &answer, &errors)) return {};
    return answer;
  }

  // /api/v1/query of `expression` at the present.
  Json::Value query(const std::string& expression) const {
    return get("/api/v1/query", {{"query", expression}});
  }

  std::string log_text() const {
    std::ifstream in(dir_ / "prometheus.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const pid_t pid = pid_;
    pid_ = -1;
    reap_child(pid, std::chrono::steady_clock::now() + kPatience, "prometheus");
  }

 private:
  void write_config(const std::vector<std::string>& targets,
                    const std::vector<std::string>& rule_files) const {
    std::ofstream conf(dir_ / "prometheus.yml");
    conf << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
         << "rule_files:\n";
    for (const std::string& file : rule_files) conf << "  - '" << file << "'\n";
    conf << "scrape_configs:\n  - job_name: vornhost\n    static_configs:\n      - targets:\n";
    for (const std::string& target : targets) conf << "          - '" << target << "'\n";
  }

  bool ready() const {
    httplib::Client client("127.0.0.1", port_);
    const auto reply = client.Get("/-/ready");
    return reply && reply->status == 200;
  }

  bool ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};
