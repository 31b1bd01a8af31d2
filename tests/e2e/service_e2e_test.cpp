// vornhost run under a service manager: the notifications it sends on the
// manager's socket (ready, watchdog, reloading, stopping), and its messages' priorities when standard error is the
// journal.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// vornhost with ARGS, run by a shell that sets the environment first:
// `setting` is shell text such as "NAME=value" placed before exec.
std::vector<std::string> with_environment(const std::string& setting) {
  std::vector<std::string> command{"/bin/sh", "-c", setting + " exec \"$@\"", "vornhost"};
  command.insert(command.end(), kVornhost.begin(), kVornhost.end());
  return command;
}

// The service manager's end of the notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof address.sun_path) {
      throw std::runtime_error("cannot make the notification socket");
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + path_ + ": " + std::strerror(errno));
    }
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Reads notifications until one holds `wanted`; false after the patience.
  bool wait_for(const std::string& wanted) {
    const auto deadline = Process::Clock::now() + Process::kPatience;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Process::Clock::now())
              .count();
      if (left <= 0) return false;
      pollfd polled{fd_, POLLIN, 0};
      if (::poll(&polled, 1, static_cast<int>(left)) <= 0) continue;
      char message[4096];
      const ssize_t got = ::recv(fd_, message, sizeof message, 0);
      if (got <= 0) continue;
      const std::string text(message, static_cast<std::size_t>(got));
      heard_.push_back(text);
      if (text.find(wanted) != std::string::npos) return true;
    }
  }
  const std::vector<std::string>& heard() const { return heard_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> heard_;
};

std::string joined(const std::vector<std::string>& messages) {
  std::string text;
  for (const std::string& message : messages) text += message + " | ";
  return text;
}

TEST(Service, TellsTheManagerReadyAliveReloadingAndStopping) {
  const auto dir = scratch_dir();
  SimProcess sim(kSim, {"--listen", "tcp:127.0.0.1:0"}, true);
  Json::Value device = device_entry(5, sim.where());
  device["interval_ms"] = 60000;
  const auto site = write_site(dir, {device});
  NotifySocket manager(dir / "notify");
  // A watchdog interval of 0.4 s: pinged every 0.2 s while the loop turns,
  // though the device is polled far less often.
  Process host(
      with_environment("NOTIFY_SOCKET='" + (dir / "notify").string() + "' WATCHDOG_USEC=400000"),
      {"run", "--config", site.string()});
  ASSERT_TRUE(manager.wait_for("READY=1")) << joined(manager.heard()) << host.err();
  EXPECT_TRUE(host.wait_for_errors(
      [](const std::string& err) { return err.find("vornhost: running") != std::string::npos; }));
  for (int ping = 0; ping < 3; ++ping) {
    ASSERT_TRUE(manager.wait_for("WATCHDOG=1")) << joined(manager.heard());
  }
  // A reload: reloading until the configuration is applied, then ready again.
  host.signal(SIGHUP);
  ASSERT_TRUE(manager.wait_for("RELOADING=1")) << joined(manager.heard()) << host.err();
  ASSERT_TRUE(manager.wait_for("READY=1")) << joined(manager.heard()) << host.err();
  host.signal(SIGTERM);
  EXPECT_TRUE(manager.wait_for("STOPPING=1")) << joined(manager.heard());
  EXPECT_EQ(host.wait_exit(), 0) << host.err();
}

TEST(Service, MarksEachLineWithItsPriorityOnlyForTheJournal) {
  const auto dir = scratch_dir();
  // A unit that never answers: its device fails (a warning), then the run
  // stops (information); a configuration that is no JSON ends the program
  // (an error).
  const auto site = write_site(dir, {device_entry(5, "tcp:127.0.0.1:1")});
  std::ofstream(dir / "bad.json") << "{";
  const std::string journal = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2)";
  struct Case {
    const char* name;
    std::string setting;
    bool marked;
  };
  const Case kCases[] = {
      {"the journal", journal, true},
      {"another file's stream", "JOURNAL_STREAM=1:1", false},
      {"no journal", "", false},
  };
  for (const Case& c : kCases) {
    const Ran bad =
        run_to_end(with_environment(c.setting), {"run", "--config", (dir / "bad.json").string()});
    EXPECT_EQ(bad.exit, 2) << c.name;
    EXPECT_THAT(bad.err,
                StartsWith(std::string(c.marked ? "<3>" : "") + "vornhost: configuration: "))
        << c.name;

    Process host(with_environment(c.setting), {"run", "--config", site.string()});
    ASSERT_TRUE(host.wait_for_errors([](const std::string& err) {
      return err.find(" failed: ") != std::string::npos;
    })) << c.name
        << ": " << host.err();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << c.name;
    if (c.marked) {
      EXPECT_THAT(host.err(), HasSubstr("<4>device 5: "));
      EXPECT_THAT(host.err(), HasSubstr("<6>vornhost: running "));
      EXPECT_THAT(host.err(), HasSubstr("\n<6>vornhost: stopping\n"));
    } else {
      EXPECT_THAT(host.err(), Not(HasSubstr("<6>"))) << c.name;
      EXPECT_THAT(host.err(), Not(HasSubstr("<4>"))) << c.name;
      EXPECT_THAT(host.err(), HasSubstr("\nvornhost: stopping\n")) << c.name;
    }
  }
}

}  // namespace
