#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/device_alarms.h"
#include "core/device_profile.h"
#include "core/events.h"
#include "core/plugin.h"
#include "core/schedule.h"
#include "core/site.h"
#include "host/device.h"

// The core of `vornhost run`: the site's devices on their lines, when each
// polls, the counters and states, the events the sinks receive and the
// commands they send. The scheduler's thread calls service() and wait() in
// turn; rounds and exchanges end on the buses' worker threads, which tell
// the core through its controller. A round that completes with nothing for
// the scheduler to do (no command waiting, no change of state, of cadence
// or worth a line) has its device's next round started by its bus's worker
// at its time; any other end wakes the scheduler, which starts the next. The
// SiteView is safe from any thread.
//
// Commands run on the scheduler's thread, one at a time per device, and
// polling goes first: a command waits for the round in progress to end, and
// at most one command runs between two rounds, so that a device keeps its
// interval whatever the rate of commands. At most kMaxWaitingCommands wait
// per device; one more is refused at once as "busy" and counted.
class RunCore final : public SiteView {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a command waits beyond two time-outs (the exchange on the wire
  // before its write, then its own) before it is given up.
  static constexpr std::chrono::seconds kCommandGrace{1};
  static constexpr std::size_t kMaxWaitingCommands = 8;
  // A unit that has answered no request for this long since the first gets
  // one line asking after its address and line settings.
  static constexpr std::chrono::seconds kSilence{60};

  // Makes the site's devices; nothing is opened yet. `namer` gives alarms
  // their ids and English names (none without it); `profiles` name each
  // round's values for the sinks (a type without one gives its sinks none).
  // Throws ConfigError.
  RunCore(const SiteConfig& config, const Plugin& plugin, AlarmNamer namer = {},
          DeviceProfiles profiles = {});
  // Stops, then lets the sinks go: none is gone while an event may come.
  ~RunCore() override;
  RunCore(const RunCore&) = delete;
  RunCore& operator=(const RunCore&) = delete;

  // A null sink is ignored. The alarms the sink kept from the last run are
  // the devices' alarms until their first rounds.
  void add_sink(std::shared_ptr<EventSink> sink);
  // Puts `next` (or nothing) in the place of `old` (or beside the others);
  // hands `old` back, to go where its goodbye holds up no round.
  std::shared_ptr<EventSink> replace_sink(const std::shared_ptr<EventSink>& old,
                                          std::shared_ptr<EventSink> next);

  // Takes a site configuration checked whole (a reload; same plug-in): the
  // devices it no longer has, or has with other settings, go (their commands
  // end with result -1); the new ones, and the changed ones anew, start
  // polling at once; the others go on as they were. Returns a line for each
  // device that went or came. The scheduler's thread only. Throws
  // ConfigError for a device the plug-in refuses.
  std::vector<std::string> apply(const SiteConfig& next);

  // Does what is due: takes the ends of rounds and commands, runs the
  // commands that wait, starts the rounds that are due, tells the failures
  // held back. Returns when it is next needed.
  Clock::time_point service(Clock::time_point now);
  // Waits until `until`, something for service() to do, or `fd` (unless -1)
  // is readable; true for the last.
  bool wait(Clock::time_point until, int fd);
  // The devices go (detached from their buses, the buses closed); commands
  // not over end with result -1. Later commands end at once.
  void stop();

  // Each device's counters line; the scheduler's thread only.
  std::vector<std::string> counters() const;

  std::vector<DeviceStatus> devices() const override;
  void command(unsigned data_id, const ControlRequest& request, const std::string& source,
               const std::string& words, std::function<void(const CommandOutcome&)> done) override;
  AlarmSet alarms(unsigned data_id) const override;
  Ack acknowledge(unsigned data_id, const std::string& code, const std::string& by) override;

 private:
  struct Command;
  struct Unit;
  struct Line;
  class Controller;

  Unit* find(const VornVDevice& device) const;
  void ring();
  void add_unit(const DeviceSpec& spec, Clock::time_point start);
  void remove_unit(std::size_t index, const std::string& why);

  // On whichever thread delivers the answer.
  void published(Unit& unit, const unsigned char* data, unsigned length);
  bool stored(Unit& unit, const unsigned char* data, unsigned length);
  void alarm(Unit& unit, bool begin, const rule_value& check);
  void tell_alarms(Unit& unit, const std::vector<AlarmEvent>& events);
  void exchange_done(Unit& unit, const ModbusRequest& request);
  void exchange_failed(Unit& unit, const ModbusRequest& request, const ModbusReply& reply);
  void account(Unit& unit, Clock::time_point now);
  void tell_state(Unit& unit, const DeviceStats::Change& change);
  void notice_power(Unit& unit, const std::string& now, const RoundTime& time);
  // The line for a unit that never answered; empty until it is due.
  std::string silence_line(Unit& unit, Clock::time_point now, Clock::time_point& next);

  // Under schedule_mutex_: the round that ended, in the schedule; true when
  // the schedule told nothing and polls the device as often as before.
  bool round_over(Unit& unit);
  // ... the round begun, in the schedule and the counters at once (the
  // scheduler tells a round's end by the two); under the exchange lock too.
  void round_begun(Unit& unit, Clock::time_point now);
  bool commands_waiting(Unit& unit);
  // The device's first request of the round; under its exchange lock.
  void ask_round(Unit& unit, Clock::time_point now);

  // On the bus's worker. After a round that completed with no change of
  // state: false when the scheduler must act, else the bus starts the next
  // round (start_on_bus) at its time.
  bool next_round_on_bus(Unit& unit);
  void start_on_bus(Unit& unit);

  // On the scheduler's thread.
  void start_round(std::size_t index, Clock::time_point now);
  void settle_commands(std::size_t index, Clock::time_point now);
  void start_command(std::size_t index, Command command, Clock::time_point now);
  void finish_command(Unit& unit, Command& command);

  class Doorbell {
   public:
    Doorbell();
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    int fd() const { return fd_; }

   private:
    int fd_;
  };

  Doorbell doorbell_;
  std::unique_ptr<EventHub> hub_;
  const AlarmNamer namer_;           // for the devices a reload adds too
  const DeviceProfiles profiles_;    // by device type
  std::atomic<bool> wanted_{false};  // some sink wants each round's values
  // Changed on the scheduler's thread alone, under the lock held alone; read
  // by the other threads under it shared. units_[i] is schedule_'s device i.
  mutable std::shared_mutex units_mutex_;
  std::vector<std::unique_ptr<Unit>> units_;
  std::map<const VornVDevice*, Unit*> by_device_;  // filled before the device's first exchange
  // Guards the schedule and each unit's place in it; taken after a device's
  // exchange lock and units_mutex_, before a unit's own mutex.
  mutable std::mutex schedule_mutex_;
  PollSchedule schedule_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<Controller> controller_;
  std::unique_ptr<Site> site_;  // last: its devices go first
};
