#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback.h"

// Debian's mosquitto broker, run by a test on a free loopback port with a
// configuration file in the test's own folder, and stopped (and waited for)
// when the test is done. Stopped and started again, it keeps its port and,
// saved in that folder, its retained messages and persistent sessions.
class BrokerProcess {
 public:
  static constexpr std::chrono::seconds kPatience{10};

  // `extra`: further lines of the broker's configuration.
  explicit BrokerProcess(std::filesystem::path dir, std::vector<std::string> extra = {})
      : dir_(std::move(dir)), port_(free_port()) {
    std::filesystem::create_directories(dir_);
    write_config(extra);
    start();
  }
  ~BrokerProcess() {
    try {
      stop();
    } catch (const std::exception&) {
      // reap_child killed it
    }
  }
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  void start() {
    pid_ = start_child({"/usr/sbin/mosquitto"}, {"-c", (dir_ / "mosquitto.conf").string()}, -1, -1,
                       -1);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!accepts()) {
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const pid_t pid = pid_;
    pid_ = -1;
    reap_child(pid, std::chrono::steady_clock::now() + kPatience, "mosquitto");
  }

 private:
  void write_config(const std::vector<std::string>& extra) const {
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n";
    bool accounts = false;
    for (const std::string& line : extra) {
      conf << line << "\n";
      if (line.rfind("password_file", 0) == 0) accounts = true;
    }
    conf << "allow_anonymous " << (accounts ? "false" : "true") << "\n"
         << "persistence true\n"
         << "persistence_location " << dir_.string() << "/\n"
         << "log_dest file " << (dir_ / "mosquitto.log").string() << "\n"
         << "log_type all\n";
    // As root the broker would switch to its own user, which cannot write here.
    if (const passwd* user = getpwuid(getuid())) conf << "user " << user->pw_name << "\n";
  }

  static int free_port() { return free_loopback_port(); }

  bool accepts() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};
