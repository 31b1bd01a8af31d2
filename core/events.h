#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/control_command.h"
#include "core/device_profile.h"
#include "host/link.h"

class Plugin;
struct RoundValues;  // core/round_values.h

// What the core of `vornhost run` (site, scheduler, devices, links) tells
// the world, and what the world may ask of it. The sinks (history, MQTT,
// metrics, the page) live behind these interfaces; the core names none of
// them.

// A device as the sinks know it; fixed for the whole run.
struct DeviceRef {
  unsigned data_id = 0;
  std::string type;  // "kr40"
  std::string link;  // "tcp:10.0.0.5:502", "rtu:/dev/ttyUSB0"
  int slave = 1;
  std::string label;             // how messages name it: "device 3", or 'device 3 "CRAC-1 hall A"'
  std::string given_label = {};  // the site's free text for it, "" when none
};

enum class DeviceState { waiting, online, offline };
// "waiting", "online", "offline"
const char* to_string(DeviceState state);

// A round's own time: the stamp the device put into its record, local time.
struct RoundTime {
  std::time_t seconds = 0;  // since the epoch
  std::string text;         // "YYYY-MM-DD HH:MM:SS"
};

// A completed round. `record` is the device's record as it was stored;
// `values` are the round's values, taken from the device's document once for
// every sink, given only when a sink asked for them (EventSink::wants_values),
// else null. They are null too for a round in the same second as the one
// before it: the device renders its document anew once per second of round
// time, so it would show the earlier round's values. A sink may keep them.
struct RoundEvent {
  const DeviceRef& device;
  RoundTime time;
  const unsigned char* record;
  std::size_t length;
  std::chrono::steady_clock::duration duration;
  std::shared_ptr<const RoundValues> values;
};

// What the host calls an alarm beyond the device's own texts: the id and
// English name its device profile gives the code; empty where it gives none.
struct AlarmIdentity {
  std::string id;       // "communication_lost"
  std::string english;  // "communication lost"
};

// Who acknowledged an active alarm, and when (host time).
struct AlarmAck {
  RoundTime time;
  std::string by;  // the name of the token: "operator"
};

struct AlarmEvent {
  const DeviceRef& device;
  bool begin;  // false: the alarm ended
  std::string code;
  std::string category;  // as the device hands it
  std::string name;      // as the device hands it (Chinese)
  RoundTime time;        // of the round that saw the change
  AlarmIdentity identity = {};
  std::optional<std::int64_t> duration_s = std::nullopt;  // of an end: since its begin
};

// An active alarm as the core keeps it.
struct ActiveAlarm {
  std::string code;
  std::string category;
  std::string name;
  AlarmIdentity identity;
  RoundTime since;
  std::optional<AlarmAck> ack;
};

struct AlarmAckEvent {
  const DeviceRef& device;
  ActiveAlarm alarm;  // with its ack
};

// A device's alarms as far as the host knows them. While the device is
// offline (or before its first round after a restart) they are unknown:
// `active` is then the set as of the last round that saw it.
struct AlarmSet {
  bool known = false;
  std::optional<RoundTime> as_of;
  std::vector<ActiveAlarm> active;
};

// An alarm that was active when the run last stopped, as a sink kept it.
struct KeptAlarm {
  unsigned data_id = 0;
  ActiveAlarm alarm;
  std::optional<RoundTime> as_of;  // the device's last round before the stop
};

struct StateEvent {
  const DeviceRef& device;
  DeviceState state;
  std::string reason;  // the last failure, when going offline
};

// The unit was switched on or off: its power state as the device's snapshot
// shows it ("开机", "关机"), seen in the round of `time`.
struct PowerEvent {
  const DeviceRef& device;
  std::string state;
  bool on;
  bool by_command;  // after an on or off command of the host; else at the unit
  RoundTime time;
};

// How a command ended: the device's result (1 confirmed, 3 not confirmed,
// -1 pending or failed) and the words for it.
struct CommandOutcome {
  int result = -1;
  bool sent = false;  // something went to the unit
  std::string reason;
  bool busy = false;  // refused at once: the device's queue of commands is full
};

struct CommandEvent {
  const DeviceRef& device;
  std::string source;   // "mqtt", "http"
  std::string command;  // as it was asked: "temperature 24"
  CommandOutcome outcome;
};

// One receiver of the core's events. Rounds, alarms and states arrive on the
// bus's worker thread, commands on the thread that ran them, acknowledgements
// on the thread that asked for them: a sink must not block, it queues and
// returns.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Once the sink receives events: a sink that reaches out (to a broker)
  // does so here, so that what it queued before goes out in order.
  virtual void start() {}
  // `successor` takes the sink's place (a reload): where it tells the same
  // world, this one goes without saying that the site went.
  virtual void hand_over(const EventSink& /*successor*/) {}
  virtual bool wants_values() const { return false; }
  virtual void on_round(const RoundEvent&) {}
  virtual void on_alarm(const AlarmEvent&) {}
  virtual void on_alarm_ack(const AlarmAckEvent&) {}
  virtual void on_state(const StateEvent&) {}
  virtual void on_power(const PowerEvent&) {}
  virtual void on_command(const CommandEvent&) {}
  // What was active when the run last stopped, for a sink that keeps alarm
  // events; asked once, when the sink joins the core.
  virtual std::vector<KeptAlarm> kept_alarms() const { return {}; }
};

// Hands every event to each sink in turn. Sinks are put in their places
// before the first event; a place may take another sink while events come
// (a reload), and the one it held is handed back to go outside the hub's lock.
class EventHub final : public EventSink {
 public:
  void add(std::shared_ptr<EventSink> sink);
  bool empty() const;
  // Puts `next` (or nothing) in the place of `old` (or at the end when `old`
  // is null or not there); returns `old` as it was given.
  std::shared_ptr<EventSink> replace(const std::shared_ptr<EventSink>& old,
                                     std::shared_ptr<EventSink> next);

  bool wants_values() const override;
  void on_round(const RoundEvent& event) override;
  void on_alarm(const AlarmEvent& event) override;
  void on_alarm_ack(const AlarmAckEvent& event) override;
  void on_state(const StateEvent& event) override;
  void on_power(const PowerEvent& event) override;
  void on_command(const CommandEvent& event) override;

 private:
  mutable std::shared_mutex mutex_;  // shared by the events, held alone to replace
  std::vector<std::shared_ptr<EventSink>> sinks_;
};

// Failed exchanges by kind, as the host counts them.
struct FailureCounts {
  long timeout = 0;
  long crc = 0;
  long exception = 0;
  long wrong_slave = 0;
  long bad_answer = 0;
  long io = 0;
};

// A device's state and counters as the core keeps them; counters only grow.
struct DeviceStatus {
  DeviceRef device;
  DeviceState state = DeviceState::waiting;
  long rounds_completed = 0;
  long rounds_failed = 0;     // ended by a failed exchange
  long rounds_abandoned = 0;  // cut off by a command
  long commands_refused = 0;  // "busy": the device's queue of commands was full
  FailureCounts failures;
  std::optional<std::chrono::steady_clock::duration> last_round_duration;
  std::optional<RoundTime> last_round;  // the time of the last complete round
};

// The core as the sinks may read and command it; every call is safe from any
// thread.
class SiteView {
 public:
  virtual ~SiteView() = default;
  virtual std::vector<DeviceStatus> devices() const = 0;
  // Runs one command on the device of `data_id` as `vornhost control` runs it,
  // and calls `done` with its outcome (on whichever thread ends it). A request
  // for an unknown device, or one that finds the device's queue of commands
  // full (busy), ends at once with result -1.
  virtual void command(unsigned data_id, const ControlRequest& request, const std::string& source,
                       const std::string& words,
                       std::function<void(const CommandOutcome&)> done) = 0;
  // The device's alarms now; unknown for a device the site does not have.
  virtual AlarmSet alarms(unsigned /*data_id*/) const { return {}; }
  // Marks the device's active alarm of `code` acknowledged by `by`; the unit
  // is not written.
  enum class Ack { done, already, not_active, no_device };
  virtual Ack acknowledge(unsigned /*data_id*/, const std::string& /*code*/,
                          const std::string& /*by*/) {
    return Ack::no_device;
  }
};

// What a sink is planned from: its section of the site configuration (null
// when absent), where relative paths start, and the devices.
struct SinkContext {
  const Json::Value& section;
  std::string base_dir;
  std::vector<DeviceRef> devices;
  // The kind's further members (SinkKind::also) that the configuration has,
  // by name, as written.
  Json::Value also{Json::objectValue};
  // The plug-in the devices come from, for sinks that read stored records as
  // it reads them; it outlives the sinks.
  const Plugin* plugin = nullptr;
  // The profile of each device type of the site, read from beside the plug-in.
  DeviceProfiles profiles = {};
};

// An address a sink will listen on, for the checks of the sections against
// each other: "metrics.listen", "127.0.0.1", 9105 (port 0: any free port).
struct ListenAddress {
  std::string field;
  std::string host;
  int port = 0;
};

// A sink whose section has been read and checked, with every file it needs;
// nothing of it is open yet. `open` makes it on the running site (throws
// ConfigError when it cannot: a port taken since the check). `made_from`
// tells what it is made from: a sink whose text changes is made anew on a
// reload; left empty, it is its section, its further members and the devices.
struct SinkPlan {
  std::vector<ListenAddress> listens;
  std::function<std::shared_ptr<EventSink>(SiteView& site)> open;
  std::string made_from;
};

// One kind of sink a program offers: the configuration's top-level member
// that sets it up, and how it is planned. `always` sinks are planned even
// without their section. `plan` throws ConfigError for a section it cannot
// use, and returns nothing when there is nothing to do; it opens no file,
// port or connection.
struct SinkKind {
  const char* section;
  bool always;
  std::function<std::optional<SinkPlan>(const SinkContext&)> plan;
  // Further top-level members the sink takes beside `section`
  // ("history_keep_days" beside "history_db").
  std::vector<std::string> also = {};
};
