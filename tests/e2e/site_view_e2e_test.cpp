// The run's core in the test's own process against kr40-sim: what its sinks
// receive, and commands through its view of the site.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/control_command.h"
#include "core/round_values.h"
#include "core/run_core.h"
#include "tests/e2e/e2e_support.h"
#include "vornhost/commands.h"

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPowerCoil = 156;  // the record's byte of coil 14: the unit on or off

// What a sink was told, in order.
struct Round {
  unsigned data_id;
  RoundTime time;
  std::string record;
  std::shared_ptr<const RoundValues> values;
};
struct Alarm {
  bool begin;
  std::string name;
  RoundTime time;
};
struct State {
  DeviceState state;
  std::string reason;
};
struct Commanded {
  std::string source;
  std::string words;
  CommandOutcome outcome;
};
using Told = std::variant<Round, Alarm, State, Commanded>;

class RecordingSink final : public EventSink {
 public:
  bool wants_values() const override { return true; }
  void on_round(const RoundEvent& e) override {
    add(Round{e.device.data_id, e.time,
              std::string(reinterpret_cast<const char*>(e.record), e.length), e.values});
  }
  void on_alarm(const AlarmEvent& e) override { add(Alarm{e.begin, e.name, e.time}); }
  void on_state(const StateEvent& e) override { add(State{e.state, e.reason}); }
  void on_command(const CommandEvent& e) override {
    add(Commanded{e.source, e.command, e.outcome});
  }

  // Waits until `done` holds for what was told; false after ten seconds.
  bool wait_for(const std::function<bool(const std::vector<Told>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(told_); });
  }
  std::vector<Told> told() {
    std::lock_guard<std::mutex> lock(mutex_);
    return told_;
  }

 private:
  void add(Told told) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      told_.push_back(std::move(told));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Told> told_;
};

template <typename T>
std::vector<T> only(const std::vector<Told>& told) {
  std::vector<T> found;
  for (const Told& t : told) {
    if (const T* one = std::get_if<T>(&t)) found.push_back(*one);
  }
  return found;
}

template <typename T>
std::function<bool(const std::vector<Told>&)> at_least(std::size_t count) {
  return [count](const std::vector<Told>& told) { return only<T>(told).size() >= count; };
}

// The core as `vornhost run` drives it, on a thread of its own.
class RunningCore {
 public:
  RunningCore(const std::filesystem::path& dir, const std::vector<Json::Value>& devices)
      : plugin_(kPlugin),
        core_(site(dir, devices), plugin_, {}, read_device_profiles(kPlugin, {"kr40"})) {
    if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    core_.add_sink(sink_);
    loop_ = std::thread([this] {
      for (;;) {
        ++passes_;
        if (core_.wait(core_.service(Clock::now()), stop_[0])) return;
      }
    });
  }
  ~RunningCore() {
    halt();
    for (int fd : stop_) ::close(fd);
  }
  RunningCore(const RunningCore&) = delete;
  RunningCore& operator=(const RunningCore&) = delete;

  // Ends the loop, then the core's devices.
  void halt() {
    if (loop_.joinable()) {
      const ssize_t written = ::write(stop_[1], "x", 1);
      static_cast<void>(written);
      loop_.join();
    }
    core_.stop();
  }

  RunCore& core() { return core_; }
  RecordingSink& sink() { return *sink_; }
  // How often the loop has woken.
  long passes() const { return passes_; }

 private:
  static SiteConfig site(const std::filesystem::path& dir,
                         const std::vector<Json::Value>& devices) {
    Json::Value root;
    root["plugin"] = kPlugin;
    for (const Json::Value& device : devices) root["devices"].append(device);
    return parse_site(root, dir.string());
  }

  const Plugin plugin_;
  RunCore core_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  int stop_[2] = {-1, -1};
  std::atomic<long> passes_{0};
  std::thread loop_;
};

std::unique_ptr<SimProcess> start_sim(std::vector<std::string> args = {}) {
  std::vector<std::string> all{"--listen", "tcp:127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  auto sim = std::make_unique<SimProcess>(kSim, all, true);
  sim->where();
  return sim;
}

// The stamp of a record as the round's time and as the snapshot writes it.
std::string stamp_text(const std::string& record, bool zero_padded) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(record[i]); };
  char text[40];
  std::snprintf(text, sizeof text,
                zero_padded ? "%04u-%02u-%02u %02u:%02u:%02u" : "%u-%u-%u %u:%u:%u",
                year_of(record), byte(363), byte(364), byte(365), byte(366), byte(367));
  return text;
}

// The devices of one line share its bus, which goes with the last of them.
// Nothing is opened: a bus opens its port with its first request.
TEST(SiteBuses, AreSharedByTheDevicesOfALineAndGoWithTheLast) {
  Json::Value root;
  root["plugin"] = kPlugin;
  for (int slave : {1, 2}) {
    Json::Value device;
    device["type"] = "kr40";
    device["data_id"] = slave;
    device["link"] = "tcp:127.0.0.1:9";
    device["slave"] = slave;
    root["devices"].append(device);
  }
  const SiteConfig config = parse_site(root, ".");
  const Plugin plugin(kPlugin);
  Site site(plugin, std::make_shared<VornController>(), PortNotices::on_stderr, false);
  HostedDevice& first = site.add(config.devices[0]);
  HostedDevice& second = site.add(config.devices[1]);
  ASSERT_EQ(&first.bus(), &second.bus());
  const std::weak_ptr<ModbusLink> bus = first.modbus().link();
  site.remove(first);
  EXPECT_FALSE(bus.expired());
  site.remove(second);
  EXPECT_TRUE(bus.expired());
  EXPECT_TRUE(site.devices().empty());
}

TEST(SiteEvents, RoundsAlarmsAndStatesReachTheSinksWithTheRoundsOwnTime) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  RunningCore running(dir, {device_entry(5, sim->where())});
  RecordingSink& sink = running.sink();
  ASSERT_TRUE(sink.wait_for(at_least<Round>(1)));
  ASSERT_EQ(sim->command("set input 1 1"), "ok");  // the unit's fire alarm
  ASSERT_TRUE(sink.wait_for([](const std::vector<Told>& told) {
    bool alarm = false;
    for (const Told& t : told) {
      if (std::holds_alternative<Alarm>(t)) alarm = true;
      if (alarm && std::holds_alternative<Round>(t)) return true;  // the alarm's round came too
    }
    return false;
  }));
  running.halt();
  const std::vector<Told> told = running.sink().told();

  // Waiting, then online with the first round, and nothing else.
  const auto states = only<State>(told);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, DeviceState::online);
  EXPECT_TRUE(std::holds_alternative<State>(told[0]));

  // Each round's values show that round's record, or are left out when the
  // round shares its second with the one before.
  std::string before;
  int with_values = 0;
  for (const Round& round : only<Round>(told)) {
    ASSERT_EQ(round.record.size(), kRecordSize);
    EXPECT_EQ(round.data_id, 5u);
    EXPECT_EQ(data_id_of(round.record), 5u);
    EXPECT_EQ(round.time.text, stamp_text(round.record, true));
    EXPECT_EQ(round.values == nullptr, round.time.text == before) << round.time.text;
    before = round.time.text;
    if (!round.values) continue;
    ++with_values;
    EXPECT_EQ(round.values->time.text, round.time.text);
    const DeviceProfile& profile = *round.values->profile;
    const auto fire =
        static_cast<std::size_t>(profile.alarm_by_key("火警故障") - &profile.alarms[0]);
    EXPECT_EQ(round.values->alarms[fire] == RoundValues::Input::active, round.record[157] != 0);
    const char power = round.record[kPowerCoil];
    EXPECT_EQ(power_state(*round.values), power == 0 ? "关机" : power == 1 ? "开机" : "无效值");
  }
  EXPECT_GE(with_values, 1);

  // The alarm carries the time of the round that saw it: the round told next.
  std::size_t at = 0;
  while (!std::holds_alternative<Alarm>(told[at])) ++at;
  const Alarm& alarm = std::get<Alarm>(told[at]);
  EXPECT_TRUE(alarm.begin);
  EXPECT_EQ(alarm.name, "火警故障");
  while (!std::holds_alternative<Round>(told[at])) ++at;
  const Round& seen = std::get<Round>(told[at]);
  EXPECT_EQ(alarm.time.text, seen.time.text);
  EXPECT_EQ(alarm.time.seconds, seen.time.seconds);
  EXPECT_EQ(seen.record[157], 1);
  EXPECT_EQ(only<Alarm>(told).size(), 1u);

  const std::vector<DeviceStatus> devices = running.core().devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device.data_id, 5u);
  EXPECT_EQ(devices[0].device.label, "device 5");
  EXPECT_EQ(devices[0].state, DeviceState::online);
  EXPECT_EQ(devices[0].rounds_completed, static_cast<long>(only<Round>(told).size()));
  ASSERT_TRUE(devices[0].last_round.has_value());
  EXPECT_EQ(devices[0].last_round->text, only<Round>(told).back().time.text);
}

// Rounds that complete with nothing for the loop to do follow each other from
// the bus alone; a command hands the device to the loop for one turn.
TEST(SiteRounds, FollowFromTheBusWithoutWakingTheLoopAndMakeWayForACommand) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  Json::Value entry = device_entry(5, sim->where());
  entry["interval_ms"] = 200;  // room for a slow build's rounds
  RunningCore running(dir, {entry});
  RecordingSink& sink = running.sink();
  const auto rounds = [&] { return only<Round>(sink.told()).size(); };
  const auto loop_passes_over_ten_rounds = [&] {
    const long before = running.passes();
    const std::size_t from = rounds();
    EXPECT_TRUE(sink.wait_for(at_least<Round>(from + 10)));
    return running.passes() - before;
  };
  ASSERT_TRUE(sink.wait_for(at_least<Round>(3)));  // online: the loop has heard of it
  // Before, the loop woke twice a round: to start it and at its end.
  EXPECT_LE(loop_passes_over_ten_rounds(), 3);

  CommandOutcome outcome;
  std::mutex mutex;
  running.core().command(5, parse_control({"temperature", "26"}), "test", "temperature 26",
                         [&](const CommandOutcome& o) {
                           std::lock_guard<std::mutex> lock(mutex);
                           outcome = o;
                         });
  ASSERT_TRUE(sink.wait_for(at_least<Commanded>(1)));
  ASSERT_TRUE(sink.wait_for(at_least<Round>(rounds() + 3)));  // the bus has it again
  EXPECT_LE(loop_passes_over_ten_rounds(), 3);
  running.halt();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(outcome.reason, "confirmed by the unit");
  }
  EXPECT_EQ(sim->command("get hr 8"), "260");
  const DeviceStatus status = running.core().devices()[0];
  EXPECT_EQ(status.rounds_completed, static_cast<long>(rounds()));
  EXPECT_EQ(status.rounds_failed + status.rounds_abandoned, 0);
}

TEST(SiteCommands, RunOneAtATimeEachBetweenTwoRounds) {
  const auto dir = scratch_dir();
  // The second read of each round is answered late: a command that comes then
  // finds the round waiting for an answer, and waits for it to end.
  auto sim = start_sim({"--fault", "delay 400 function 4 address 136"});
  Json::Value entry = device_entry(5, sim->where());
  entry["interval_ms"] = 100;
  entry["timeout_ms"] = 1000;
  RunningCore running(dir, {entry});
  RecordingSink& sink = running.sink();
  ASSERT_TRUE(sink.wait_for(at_least<Round>(1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the next round is in its delay

  std::mutex mutex;
  std::vector<CommandOutcome> outcomes;
  const auto record = [&](const CommandOutcome& outcome) {
    std::lock_guard<std::mutex> lock(mutex);
    outcomes.push_back(outcome);
  };
  const std::vector<std::vector<std::string>> commands = {
      {"temperature", "26"}, {"temperature", "27"}, {"signal", "999999999999"}};
  for (const auto& words : commands) {
    running.core().command(5, parse_control(words), "test", words[0] + " " + words[1], record);
  }
  ASSERT_TRUE(sink.wait_for(at_least<Commanded>(3)));
  // The rounds go on afterwards.
  const std::size_t rounds = only<Round>(sink.told()).size();
  ASSERT_TRUE(sink.wait_for(at_least<Round>(rounds + 1)));

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(outcomes.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcomes[i].result, 1) << outcomes[i].reason;
    EXPECT_TRUE(outcomes[i].sent);
    EXPECT_EQ(outcomes[i].reason, "confirmed by the unit");
  }
  EXPECT_EQ(outcomes[2].result, -1);
  EXPECT_FALSE(outcomes[2].sent);
  EXPECT_EQ(outcomes[2].reason, "the device sent nothing to the unit for this command");
  // Each told to the sinks too, as it was asked.
  const auto told = only<Commanded>(sink.told());
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[1].source, "test");
  EXPECT_EQ(told[1].words, "temperature 27");
  EXPECT_EQ(told[1].outcome.result, 1);
  EXPECT_EQ(sim->command("get hr 8"), "270");  // the second came after the first

  // Polling goes first: every round completes, and a round lies between any
  // two commands.
  const std::vector<Told> all = sink.told();
  bool round_since_command = true;
  for (const Told& t : all) {
    if (std::holds_alternative<Round>(t)) round_since_command = true;
    if (!std::holds_alternative<Commanded>(t)) continue;
    EXPECT_TRUE(round_since_command) << std::get<Commanded>(t).words;
    round_since_command = false;
  }
  const DeviceStatus status = running.core().devices()[0];
  EXPECT_EQ(status.rounds_abandoned, 0);
  EXPECT_EQ(status.rounds_failed, 0);
  EXPECT_EQ(status.state, DeviceState::online);
}

TEST(SiteCommands, BeyondTheQueueAreBusyAtOnceAndCounted) {
  const auto dir = scratch_dir();
  // Slow rounds: the commands pile up behind them.
  auto sim = start_sim({"--fault", "delay 1000 function 4 address 136"});
  Json::Value entry = device_entry(5, sim->where());
  entry["interval_ms"] = 100;
  entry["timeout_ms"] = 3000;
  RunningCore running(dir, {entry});
  ASSERT_TRUE(running.sink().wait_for(at_least<Round>(1)));

  std::mutex mutex;
  std::vector<CommandOutcome> outcomes;
  const auto record = [&](const CommandOutcome& outcome) {
    std::lock_guard<std::mutex> lock(mutex);
    outcomes.push_back(outcome);
  };
  constexpr int kAsked = 12;
  int busy_at_once = 0;
  for (int i = 0; i < kAsked; ++i) {
    std::size_t before = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = outcomes.size();
    }
    running.core().command(5, parse_control({"on"}), "test", "on", record);
    std::lock_guard<std::mutex> lock(mutex);
    if (outcomes.size() > before && outcomes.back().busy) ++busy_at_once;
  }
  // Eight wait, and one may have started between two rounds.
  EXPECT_GE(busy_at_once, kAsked - static_cast<int>(RunCore::kMaxWaitingCommands) - 1);
  EXPECT_EQ(running.core().devices()[0].commands_refused, busy_at_once);
  running.halt();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kAsked));
  int busy = 0;
  for (const CommandOutcome& outcome : outcomes) {
    if (!outcome.busy) continue;
    ++busy;
    EXPECT_EQ(outcome.result, -1);
    EXPECT_FALSE(outcome.sent);
    EXPECT_EQ(outcome.reason, "busy");
  }
  EXPECT_EQ(busy, busy_at_once);
}

TEST(SiteCommands, ForNoSuchDeviceOrAfterTheStopEndAtOnce) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  RunningCore running(dir, {device_entry(5, sim->where())});
  std::vector<CommandOutcome> outcomes;
  const auto record = [&](const CommandOutcome& outcome) { outcomes.push_back(outcome); };
  running.core().command(6, parse_control({"on"}), "test", "on", record);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].result, -1);
  EXPECT_FALSE(outcomes[0].sent);
  EXPECT_EQ(outcomes[0].reason, "no device with data id 6");
  running.halt();
  running.core().command(5, parse_control({"on"}), "test", "on", record);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].result, -1);
  EXPECT_THAT(outcomes[1].reason, HasSubstr("stopping"));
  EXPECT_TRUE(only<Commanded>(running.sink().told()).empty());
}

// What the sinks of a run were made from and saw, kept beyond their lives.
struct Wiring {
  std::mutex mutex;
  std::vector<std::string> made;  // the sections made, in order
  Json::Value section;
  std::string base_dir;
  std::vector<unsigned> devices;
  bool connected_before = false;  // a port was opened before the sinks were made
  int rounds = 0;
  std::string told_at_the_end;  // a command asked as the sink goes
};

// Stops the run (SIGTERM, as an operator would) after its second round, or
// after ten seconds at the latest. Its thread is made after the run blocked
// the signal, so the run's loop takes it.
class StoppingSink final : public EventSink {
 public:
  StoppingSink(std::shared_ptr<Wiring> wiring, SiteView& site)
      : wiring_(std::move(wiring)), site_(site), stopper_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait_for(lock, std::chrono::seconds(10),
                            [this] { return rounds_ >= 2 || gone_; });
          if (!gone_) ::kill(::getpid(), SIGTERM);
        }) {}
  ~StoppingSink() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone_ = true;
    }
    changed_.notify_all();
    stopper_.join();
    // The site is down by now; its view still answers.
    site_.command(5, parse_control({"on"}), "test", "on", [this](const CommandOutcome& outcome) {
      std::lock_guard<std::mutex> lock(wiring_->mutex);
      wiring_->told_at_the_end = outcome.reason;
    });
  }
  void on_round(const RoundEvent&) override {
    {
      std::lock_guard<std::mutex> lock(wiring_->mutex);
      ++wiring_->rounds;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++rounds_;
    }
    changed_.notify_all();
  }

 private:
  std::shared_ptr<Wiring> wiring_;
  SiteView& site_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int rounds_ = 0;
  bool gone_ = false;
  std::thread stopper_;  // last: started once the rest is in place
};

TEST(RunSinks, AreMadeFromTheirSectionsBeforeAnyPortOpensAndOutliveTheSite) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  SilentListener second;  // shows whether a port was opened early
  Json::Value site;
  site["plugin"] = kPlugin;
  site["devices"].append(device_entry(5, sim->where()));
  site["devices"].append(device_entry(6, "tcp:127.0.0.1:" + std::to_string(second.port())));
  site["recorder"]["topic"] = "site/5";
  write_json(dir / "site.json", site);

  auto wiring = std::make_shared<Wiring>();
  const auto note = [wiring](const SinkContext& context, const char* name) {
    std::lock_guard<std::mutex> lock(wiring->mutex);
    wiring->made.push_back(name);
    for (const DeviceRef& device : context.devices) wiring->devices.push_back(device.data_id);
  };
  const std::vector<SinkKind> kinds = {
      {"recorder", false,
       [&](const SinkContext& context) -> std::optional<SinkPlan> {
         note(context, "recorder");
         std::lock_guard<std::mutex> lock(wiring->mutex);
         wiring->section = context.section;
         wiring->base_dir = context.base_dir;
         SinkPlan plan;
         plan.open = [&](SiteView& view) -> std::shared_ptr<EventSink> {
           std::lock_guard<std::mutex> opened(wiring->mutex);
           wiring->connected_before = second.was_connected();
           return std::make_shared<StoppingSink>(wiring, view);
         };
         return plan;
       }},
      {"unasked", false,
       [&](const SinkContext& context) -> std::optional<SinkPlan> {
         note(context, "unasked");
         return std::nullopt;
       }},
      {"always", true,
       [&](const SinkContext& context) -> std::optional<SinkPlan> {
         note(context, context.section.isNull() ? "always" : "always, with a section");
         return std::nullopt;
       }},
  };
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  const int exit = run_site((dir / "site.json").string(), install_paths().plugin_dir, kinds);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(exit, 0);

  std::lock_guard<std::mutex> lock(wiring->mutex);
  EXPECT_EQ(wiring->made, (std::vector<std::string>{"recorder", "always"}));
  EXPECT_EQ(wiring->section["topic"].asString(), "site/5");
  EXPECT_EQ(wiring->base_dir, dir.string());
  EXPECT_EQ(wiring->devices, (std::vector<unsigned>{5, 6, 5, 6}));
  EXPECT_FALSE(wiring->connected_before);
  EXPECT_GE(wiring->rounds, 2);
  EXPECT_THAT(wiring->told_at_the_end, HasSubstr("stopping"));
}

}  // namespace
