/*
 * Polls the configured devices in rounds, sends control commands between those rounds, and turns
 * what the devices report into events for the hub's sinks. One thread alternates service(), which
 * settles commands and starts due rounds, with wait(), which sleeps until the returned time or a
 * ring of the doorbell. The devices call back through Controller as exchanges end; stored() closes
 * a good round and, where it can, lets the bus start the next one without waking the loop. Locks
 * nest in one order: a device's exchange lock, then schedule_mutex_, then the unit's mutex, with
 * units_mutex_ taken before the latter two. Functions that change or walk units_ without
 * units_mutex_, such as apply() and service(), must not run on two threads at once.
 */
#include "core/run_core.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/control_command.h"
#include "core/controllers.h"
#include "core/device_alarms.h"
#include "core/device_io.h"
#include "core/failure_log.h"
#include "core/journal.h"
#include "core/round_time.h"
#include "core/round_values.h"
#include "core/site_plan.h"
#include "host/controller.h"

namespace {

using Clock = RunCore::Clock;

std::string describe_device(const DeviceSpec& spec) {
  return spec.label() + " (" + spec.type + " on " + spec.link.text() + ", slave " +
         std::to_string(spec.slave) + ")";
}

std::string failure_text(const ModbusRequest& request, const ModbusReply& reply) {
  return describe(request) + ": " + to_string(reply.error) + " (" + reply.detail + ")";
}

// One decimal is kept: 1500 ms gives "1.5 s". snprintf cuts a longer text to fit the buffer.
std::string seconds_text(Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
  return text;
}

}  // namespace

// What a command heard of its exchange.
enum class Heard {
  nothing,       // not yet
  answered,      // the unit answered the write
  failed,        // the write's exchange failed
  sent_nothing,  // the device wrote nothing for it
};

// Waits in Unit::queue until settle_commands() takes it out and start_command() moves it to
// Unit::active. The deadline is set only at that start, so it means nothing while the command is
// queued. `done` may be empty and is tested before each call.
struct RunCore::Command {
  ControlRequest request;
  std::string source;
  std::string words;
  std::function<void(const CommandOutcome&)> done;
  Clock::time_point deadline;
  // The callbacks write this only while it is `nothing`, so the first exchange to end decides the
  // outcome and a later one cannot change it.
  Heard heard = Heard::nothing;
  ModbusReply failure;  // Heard::failed
  bool on_wire = true;  // false: refused before it left the host
};

// One object for the units that share a line, so that account() does not charge a unit for the
// time another one held it. A fresh last_end lies at the clock's epoch and thus takes nothing from
// the first exchange.
struct RunCore::Line {
  std::mutex mutex;
  Clock::time_point last_end;  // of the last exchange the line carried
};

// Owned by units_; by_device_ and the bus's pending calls hold plain pointers to it, so
// remove_unit() must withdraw both before it lets the unit go. `hosted` belongs to the site and
// ends earlier than the unit does.
struct RunCore::Unit {
  Unit(const DeviceSpec& device_spec, std::shared_ptr<Line> on_line, const AlarmNamer& namer,
       std::shared_ptr<const DeviceProfile> type_profile)
      : spec(device_spec),
        ref(device_ref(device_spec)),
        line(std::move(on_line)),
        profile(std::move(type_profile)),
        stats(ref),
        alarms(ref, namer) {}

  const DeviceSpec spec;
  const DeviceRef ref;
  const std::shared_ptr<Line> line;                    // shared with the devices on the same line
  const std::shared_ptr<const DeviceProfile> profile;  // null: its rounds give no values
  HostedDevice* hosted = nullptr;                      // set before any exchange
  DeviceStats stats;
  DeviceAlarms alarms;
  std::string rendered;  // the time of the last round stored; under the exchange lock

  // The record's own time; takes `mutex`.
  RoundTime time_of(const unsigned char* data, unsigned length);

  std::mutex mutex;  // guards what follows
  FailureLog failures;
  RoundTime published;       // of the record the device published last
  RecordClock clock;         // reads the records' stamps, a look at the time zone a minute
  Clock::time_point issued;  // when its request in flight went to the link
  std::optional<Clock::time_point> first_asked;  // the first round's start
  bool answered = false;                         // any request, ever
  bool silence_told = false;
  std::string power;            // as the last round's snapshot showed it
  bool switch_ordered = false;  // an on or off command went out since
  std::optional<Command> active;
  // At most kMaxWaitingCommands, oldest first; a vector, which holds no heap
  // until a command waits (a deque takes 560 bytes at once, for every unit).
  std::vector<Command> queue;
  // Commands turned away because the queue was full; devices() copies it into the status, as the
  // unit's stats do not hold it.
  long commands_refused = 0;

  // Under the core's schedule_mutex_:
  std::size_t index = 0;               // in units_ and in the schedule
  bool commanded_since_round = false;  // a command ran since the last round ended
  bool bus_starts = false;             // the bus's worker starts its next round
  bool leaving = false;                // taken out of the site: its index is no more
};

// Translates the plug-in's callbacks, which name a device, into calls on the core, which need its
// Unit. A callback for a device not yet in by_device_, or no longer there, is dropped.
class RunCore::Controller final : public VornController {
 public:
  explicit Controller(RunCore& core) : core_(core) {}

  bool Publish(const VornVDevice& device, int, const unsigned char* data, unsigned length,
               bool) override {
    if (Unit* unit = core_.find(device)) core_.published(*unit, data, length);
    return true;
  }
  bool StoreHistory(const VornVDevice& device, const unsigned char* data,
                    unsigned length) override {
    // An unknown device gets false here, whereas Publish() returns true for it.
    Unit* unit = core_.find(device);
    return unit != nullptr && core_.stored(*unit, data, length);
  }
  void OnAlarmBegin(const VornVDevice& device, const rule_value& check) override {
    if (Unit* unit = core_.find(device)) core_.alarm(*unit, true, check);
  }
  void OnAlarmEnd(const VornVDevice& device, const rule_value& check) override {
    if (Unit* unit = core_.find(device)) core_.alarm(*unit, false, check);
  }
  void OnExchangeDone(const VornVDevice& device, const ModbusRequest& request) override {
    if (Unit* unit = core_.find(device)) core_.exchange_done(*unit, request);
  }
  void OnExchangeFailed(const VornVDevice& device, const ModbusRequest& request,
                        const ModbusReply& reply) override {
    if (Unit* unit = core_.find(device)) core_.exchange_failed(*unit, request, reply);
  }

 private:
  RunCore& core_;
};

// Non-blocking, so that neither the write in ring() nor the read in wait() can hold up its thread;
// close-on-exec, so that a program started from here does not inherit the descriptor.
RunCore::Doorbell::Doorbell() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::runtime_error(std::string("cannot make an eventfd: ") + strerror(errno));
}

RunCore::Doorbell::~Doorbell() {
  ::close(fd_);
}

RunCore::RunCore(const SiteConfig& config, const Plugin& plugin, AlarmNamer namer,
                 DeviceProfiles profiles)
    : hub_(std::make_unique<EventHub>()),
      namer_(std::move(namer)),
      profiles_(std::move(profiles)),
      controller_(std::make_shared<Controller>(*this)) {
  // The site is given the controller, so controller_ has to exist first; the initializer list has
  // made it by now.
  site_ = std::make_unique<Site>(plugin, controller_);
  // One start time for the whole list, so the schedule lays out the first rounds from a common
  // origin rather than from the moment each device happened to be made.
  const Clock::time_point start = Clock::now();
  for (const DeviceSpec& spec : config.devices) add_unit(spec, start);
}

// Makes the device in the site first, because by_device_ is keyed by the address of the finished
// device. Until the unit is entered below, find() returns null for it.
void RunCore::add_unit(const DeviceSpec& spec, Clock::time_point start) {
  const auto on_line = std::find_if(units_.begin(), units_.end(),
                                    [&](const auto& unit) { return unit->spec.line == spec.line; });
  const auto profile = profiles_.find(spec.type);
  auto unit = std::make_unique<Unit>(
      spec, on_line == units_.end() ? std::make_shared<Line>() : (*on_line)->line, namer_,
      profile == profiles_.end() ? nullptr : profile->second);
  unit->hosted = &site_->add(spec);
  // Both locks together, so that a callback or the bus sees by_device_, units_ and the schedule
  // change as one.
  const std::unique_lock<std::shared_mutex> lock(units_mutex_);
  const std::lock_guard<std::mutex> scheduled(schedule_mutex_);
  by_device_[&unit->hosted->device()] = unit.get();
  // The schedule's index must equal the unit's position in units_: service() uses one counter for
  // both. The schedule and units_ therefore grow and shrink together.
  unit->index = schedule_.add(spec.label(), spec.line.empty() ? spec.link.text() : spec.line,
                              spec.interval, start);
  units_.push_back(std::move(unit));
}

// Takes the unit out of the tables first, then stops its bus calls, then removes the device, and
// only then ends its commands. The local pointer keeps the Unit alive through these steps, since a
// callback already under way may still be using it.
void RunCore::remove_unit(std::size_t index, const std::string& why) {
  std::unique_ptr<Unit> unit;
  {
    const std::unique_lock<std::shared_mutex> lock(units_mutex_);
    const std::lock_guard<std::mutex> scheduled(schedule_mutex_);
    unit = std::move(units_[index]);
    units_.erase(units_.begin() + static_cast<std::ptrdiff_t>(index));
    by_device_.erase(&unit->hosted->device());
    schedule_.remove(index);
    // Closes the gap: with units 0, 1 and 2, removing 1 makes the former 2 the new 1, in units_ as
    // in the schedule.
    for (std::size_t i = index; i < units_.size(); ++i) units_[i]->index = i;
    // From here its index may belong to another unit; next_round_on_bus() tests this flag before
    // it uses the index.
    unit->leaving = true;
    unit->bus_starts = false;
  }
  // Its bus starts no round of it, nor runs one of its callbacks any more.
  unit->hosted->bus().cancel(unit.get());
  site_->remove(*unit->hosted);
  std::optional<Command> active;
  std::vector<Command> queued;
  {
    // The commands are moved out under the lock and ended after it, so no `done` runs while the
    // mutex is held.
    std::lock_guard<std::mutex> lock(unit->mutex);
    active = std::move(unit->active);
    queued.swap(unit->queue);
  }
  if (active && active->done) {
    // Reported as sent unless the device is known to have written nothing: with no word yet, the
    // request may already have reached the unit.
    active->done({-1, active->heard != Heard::sent_nothing, why + " before the command ended"});
  }
  for (Command& command : queued) {
    if (command.done) command.done({-1, false, why + " before the command was sent"});
  }
}

// Brings the running site to the new configuration. Devices are matched by data_id: one whose spec
// is unchanged keeps running with its state, a changed one is removed and made again, losing its
// counters and waiting commands. Returns one line for each device removed, added or remade.
std::vector<std::string> RunCore::apply(const SiteConfig& next) {
  const auto in_next = [&](unsigned data_id) {
    return std::find_if(next.devices.begin(), next.devices.end(),
                        [&](const DeviceSpec& spec) { return spec.data_id == data_id; });
  };
  std::vector<std::string> told;
  std::vector<unsigned> changed;
  // Backwards, because remove_unit() shifts the units after i down by one; the ones still to be
  // visited keep their positions.
  for (std::size_t i = units_.size(); i-- > 0;) {
    const Unit& unit = *units_[i];
    const auto there = in_next(unit.ref.data_id);
    if (there != next.devices.end() && there->same_as(unit.spec)) continue;
    if (there == next.devices.end()) {
      told.push_back(describe_device(unit.spec) + ": removed");
    } else {
      changed.push_back(unit.ref.data_id);
    }
    // `unit` refers to an object this call destroys, so its text and id were taken above.
    remove_unit(i, there == next.devices.end() ? "the reload took the device away"
                                               : "the reload made the device anew");
  }
  const Clock::time_point start = Clock::now();
  for (const DeviceSpec& spec : next.devices) {
    // Looks at units_ as it stands now, including those just added: if two entries of the new
    // configuration share a data_id, the second is skipped.
    const bool running = std::any_of(units_.begin(), units_.end(), [&](const auto& unit) {
      return unit->ref.data_id == spec.data_id;
    });
    if (running) continue;
    add_unit(spec, start);
    const bool anew = std::find(changed.begin(), changed.end(), spec.data_id) != changed.end();
    told.push_back(describe_device(spec) + (anew ? ": changed, made anew" : ": added"));
  }
  // The loop may be asleep until a time worked out for the old set of devices.
  ring();
  return told;
}

// stop() ends the devices and their commands while the hub can still take events; the hub then
// goes while the units still exist.
RunCore::~RunCore() {
  stop();
  hub_.reset();
}

void RunCore::add_sink(std::shared_ptr<EventSink> sink) {
  if (!sink) return;
  // Restored before the sink joins the hub, so that the units know these alarms as active by the
  // time it hears events. An alarm kept for a data_id that no unit has is passed over.
  for (const KeptAlarm& kept : sink->kept_alarms()) {
    const std::shared_lock<std::shared_mutex> lock(units_mutex_);
    for (const auto& unit : units_) {
      if (unit->ref.data_id == kept.data_id) unit->alarms.restore(kept);
    }
  }
  hub_->add(std::move(sink));
  // stored() reads this to decide whether building the round's values is worth the work, so it
  // must be worked out again whenever the set of sinks changes.
  wanted_ = hub_->wants_values();
}

// Hands the replaced sink back to the caller. Unlike add_sink() it restores no kept alarms: the
// units carry on with the alarm state they have.
std::shared_ptr<EventSink> RunCore::replace_sink(const std::shared_ptr<EventSink>& old,
                                                 std::shared_ptr<EventSink> next) {
  std::shared_ptr<EventSink> gone = hub_->replace(old, std::move(next));
  wanted_ = hub_->wants_values();
  return gone;
}

// The pointer is used after the shared lock is gone, so a Unit has to outlive its device's
// callbacks; remove_unit() therefore destroys it last.
RunCore::Unit* RunCore::find(const VornVDevice& device) const {
  const std::shared_lock<std::shared_mutex> lock(units_mutex_);
  const auto it = by_device_.find(&device);
  return it == by_device_.end() ? nullptr : it->second;
}

// Wakes wait(). Rings add up in the eventfd's counter, so several before one read cause a single
// wake-up.
void RunCore::ring() {
  const std::uint64_t one = 1;
  // A full counter already wakes the scheduler.
  const ssize_t written = ::write(doorbell_.fd(), &one, sizeof one);
  static_cast<void>(written);
}

// A record whose stamp the clock cannot read yields an empty RoundTime instead of failing the
// round.
RoundTime RunCore::Unit::time_of(const unsigned char* data, unsigned length) {
  std::lock_guard<std::mutex> lock(mutex);
  return clock.time_of(data, length).value_or(RoundTime{});
}

void RunCore::published(Unit& unit, const unsigned char* data, unsigned length) {
  // Read before the lock below, because time_of() takes the same mutex, which is not recursive.
  RoundTime time = unit.time_of(data, length);
  std::lock_guard<std::mutex> lock(unit.mutex);
  unit.published = std::move(time);
}

// Closes a successful round on the thread that completed it: books the line time, ends the round
// in the stats, tells a change of state, then ended alarms, then a power switch, then the round
// itself, and last arranges the next round.
bool RunCore::stored(Unit& unit, const unsigned char* data, unsigned length) {
  const Clock::time_point now = Clock::now();
  account(unit, now);
  const RoundTime time = unit.time_of(data, length);
  const DeviceStats::Completed completed = unit.stats.round_completed(now, time);
  // Known again before the sinks hear that the device is online.
  const std::vector<AlarmEvent> ended = unit.alarms.round_completed(time);
  if (completed.change) tell_state(unit, *completed.change);
  tell_alarms(unit, ended);
  // The plug-in renders its document anew only when the round's time (whole
  // seconds) changed: a second round within the same second would get the
  // first one's values, so it gets none.
  const bool fresh = time.text != unit.rendered;
  unit.rendered = time.text;
  // Stays null for a second round within the same second, for a device without a document or
  // profile, and when no sink wants values. Sinks still get the round's raw record then.
  std::shared_ptr<const RoundValues> values;
  if (fresh) {
    // The live document, not its text read back: the device rebuilds it only
    // for its next round, which completes on this thread after the sinks.
    const Json::Value* document = snapshot_document(unit.hosted->device());
    if (document != nullptr && !document->isNull()) {
      if (wanted_ && unit.profile) {
        values =
            std::make_shared<const RoundValues>(take_round_values(unit.profile, time, *document));
        notice_power(unit, power_state(*values), time);
      } else {
        // Without values to build, the power state is still read straight from the document, so
        // that switches are noticed whichever sinks are present.
        notice_power(unit, power_state(*document), time);
      }
    }
  }
  hub_->on_round(RoundEvent{unit.ref, time, data, length, completed.duration, std::move(values)});
  // The loop is woken only if needed. After a change of state the bus is not even asked, so
  // service() books the round's end and plans the next one; otherwise the loop sleeps on if the
  // bus took the next round.
  if (completed.change || !next_round_on_bus(unit)) ring();
  // The history sink keeps the record; a store that cannot says so itself.
  return true;
}

// A unit switched on or off between two rounds is said once, and an event.
void RunCore::notice_power(Unit& unit, const std::string& now, const RoundTime& time) {
  bool by_command = false;
  {
    std::lock_guard<std::mutex> lock(unit.mutex);
    const std::string before = std::exchange(unit.power, now);
    // An empty state is stored too, so what follows a gap is not taken for a switch: on, unknown,
    // off tells nothing, while on, off tells one switch. Returning here leaves switch_ordered set,
    // so an ordered switch that shows only rounds later is still put down to the command.
    if (now.empty() || before.empty() || now == before) return;
    by_command = std::exchange(unit.switch_ordered, false);
  }
  const bool on = power_is_on(now);
  log_line(Priority::info, unit.ref.label + ": switched " + (on ? "on" : "off") +
                               (by_command ? " by the command" : " at the unit") + " (" + now +
                               ")");
  hub_->on_power(PowerEvent{unit.ref, now, on, by_command, time});
}

void RunCore::alarm(Unit& unit, bool begin, const rule_value& check) {
  RoundTime time;
  {
    std::lock_guard<std::mutex> lock(unit.mutex);
    time = unit.published;  // the record of this round went out before its checks
  }
  // The unit's alarm state decides which events follow from this check; an empty list tells
  // nothing.
  tell_alarms(unit, unit.alarms.checked(begin, check.code.str(), check.category.str(),
                                        check.name.str(), time));
}

void RunCore::tell_alarms(Unit& unit, const std::vector<AlarmEvent>& events) {
  for (const AlarmEvent& event : events) {
    log_line(event.begin ? Priority::warning : Priority::info,
             unit.ref.label + ": alarm " + (event.begin ? "begin" : "end") + ": code " +
                 event.code + ", category " + event.category + ", name " + event.name);
    hub_->on_alarm(event);
  }
}

// The exchange that just ended took the line from when its request went to
// the link or the line's last exchange ended, whichever came later.
void RunCore::account(Unit& unit, Clock::time_point now) {
  Clock::time_point from;
  {
    std::lock_guard<std::mutex> lock(unit.mutex);
    from = unit.issued;
    // Within a round the next request follows the answer, so its time on the line is counted from
    // here.
    unit.issued = now;
  }
  Line& line = *unit.line;
  {
    std::lock_guard<std::mutex> lock(line.mutex);
    // Example: a request issued at 0 ms waits for another device whose exchange ends at 40 ms, and
    // is itself over at 100 ms. It is charged 60 ms, not 100.
    from = std::max(from, line.last_end);
    line.last_end = now;
  }
  if (now > from) unit.stats.exchange_on_line(now - from);
}

// Handles an answered exchange, be it a read of a round or the write of a command. A waiting
// command hears of it first; the round is then checked for having stalled.
void RunCore::exchange_done(Unit& unit, const ModbusRequest& request) {
  const Clock::time_point now = Clock::now();
  account(unit, now);
  {
    std::lock_guard<std::mutex> lock(unit.mutex);
    unit.answered = true;
    if (unit.active && unit.active->heard == Heard::nothing) {
      // A read still answered means that the command superseded nothing.
      unit.active->heard = request.is_write() ? Heard::answered : Heard::sent_nothing;
      // settle_commands() runs on the loop, which would otherwise sleep until the command's
      // deadline.
      ring();
    }
  }
  // A device that neither asks for more nor completes has ended its round.
  if (!request.is_write() && unit.stats.in_round() && !unit.hosted->modbus().IsProcessing()) {
    // Without this the round would stay open and the schedule would wait for an end that does not
    // come. The ring below follows even when the state did not change, as the loop still has to
    // book the round's end.
    if (auto change = unit.stats.round_failed(
            now, describe(request) + ": answered, but the device asked nothing more")) {
      tell_state(unit, *change);
    }
    ring();
  }
}

void RunCore::exchange_failed(Unit& unit, const ModbusRequest& request, const ModbusReply& reply) {
  const Clock::time_point now = Clock::now();
  account(unit, now);
  unit.stats.exchange_failed(reply.error);
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(unit.mutex);
    // Decides whether this failure gets a line of its own; service() later logs the summary the
    // failure log gives.
    tell = unit.failures.failed(reply.error, now);
    // An exception is the unit's answer; a garbled one may be another speed's.
    unit.answered = unit.answered || reply.error == LinkError::exception;
    if (unit.active && unit.active->heard == Heard::nothing) {
      // Only a failed write is the command's own failure. If a read ended first, the device wrote
      // nothing for the command, and finish_command() says so without using the stored reply.
      unit.active->heard = request.is_write() ? Heard::failed : Heard::sent_nothing;
      unit.active->failure = reply;
      ring();
    }
  }
  if (tell) {
    log_line(Priority::warning, unit.ref.label + ": " + describe(request) + " failed: " +
                                    to_string(reply.error) + " (" + reply.detail + ")");
  }
  // A write belongs to a command, which runs between rounds, so there is no round to fail. A
  // failed read ends the whole round.
  if (request.is_write()) return;
  if (auto change = unit.stats.round_failed(now, failure_text(request, reply))) {
    tell_state(unit, *change);
  }
  ring();
}

void RunCore::tell_state(Unit& unit, const DeviceStats::Change& change) {
  log_line(change.state == DeviceState::offline ? Priority::warning : Priority::info,
           unit.ref.label + ": " + change.text);
  // Unknown before the sinks hear that the device is offline.
  std::vector<AlarmEvent> lost;
  if (change.state == DeviceState::offline) lost = unit.alarms.link_lost(host_time_now());
  hub_->on_state(StateEvent{unit.ref, change.state, change.reason});
  tell_alarms(unit, lost);
}

// One pass over the units. For each it books a finished round, settles commands, logs what is due
// and starts a round if one is due. Returns the earliest time at which something needs doing
// again, or time_point::max() when only a ring can bring work.
Clock::time_point RunCore::service(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (std::size_t i = 0; i < units_.size(); ++i) {
    Unit& unit = *units_[i];
    {
      const std::lock_guard<std::mutex> scheduled(schedule_mutex_);
      // The schedule counts the round as running until round_over() tells it otherwise; the stats
      // know sooner, from the callbacks. This catches the rounds that next_round_on_bus() did not
      // book.
      if (schedule_.running(i) && !unit.stats.in_round()) round_over(unit);
    }
    // Before the look at the schedule, so that a waiting command goes ahead of a round that is
    // already due.
    settle_commands(i, now);
    bool commanding = false;
    Clock::time_point deadline;
    std::optional<std::string> summary;
    std::optional<Clock::time_point> summary_due;
    {
      std::lock_guard<std::mutex> lock(unit.mutex);
      commanding = unit.active.has_value();
      if (commanding) deadline = unit.active->deadline;
      summary = unit.failures.summary(now);
      summary_due = unit.failures.next_summary();
    }
    if (summary) log_line(Priority::warning, unit.ref.label + ": " + *summary);
    if (summary_due) next = std::min(next, *summary_due);
    if (const std::string silence = silence_line(unit, now, next); !silence.empty())
      log_line(Priority::warning, silence);
    if (commanding) {
      next = std::min(next, deadline);
      // No round starts while a command is out; its end rings, and the deadline covers an end that
      // does not come.
      continue;
    }
    bool due = false;
    {
      const std::lock_guard<std::mutex> scheduled(schedule_mutex_);
      // The bus's worker has the next round, so its time must not shorten the loop's sleep.
      if (unit.bus_starts) continue;
      due = schedule_.due(i, now);
    }
    if (due) start_round(i, now);
    const std::lock_guard<std::mutex> scheduled(schedule_mutex_);
    // A running round adds no time: its end wakes the loop or hands over to the bus.
    if (!schedule_.running(i) && !unit.bus_starts) next = std::min(next, schedule_.next_due(i));
  }
  return next;
}

// Returns the warning once, when a unit has answered nothing for kSilence since its first round
// began, and an empty text otherwise. While that time is still ahead, it lowers `next` so that the
// loop wakes for it.
std::string RunCore::silence_line(Unit& unit, Clock::time_point now, Clock::time_point& next) {
  {
    std::lock_guard<std::mutex> lock(unit.mutex);
    if (unit.answered || unit.silence_told || !unit.first_asked) return "";
    const Clock::time_point due = *unit.first_asked + kSilence;
    if (now < due) {
      next = std::min(next, due);
      return "";
    }
    unit.silence_told = true;
  }
  const DeviceSpec& spec = unit.spec;
  const std::string start = unit.ref.label + ": no answer to any request in " +
                            std::to_string(kSilence.count()) + " s: is " +
                            std::to_string(spec.slave) + " the unit's slave address";
  if (spec.link.kind == LinkSpec::Kind::tcp) {
    return start + " (the unit id its gateway passes on), and is " + spec.link.text() +
           " its gateway?";
  }
  // Indexed by the configured parity, which must be 0, 1 or 2: 8 data bits, parity 2 and 1 stop
  // bit read "8E1". The speed is the configured one, or the device's own when none is set.
  constexpr char kParity[] = {'N', 'O', 'E'};
  return start + ", and does its line run at " +
         std::to_string(spec.serial.baud.value_or(unit.hosted->device().BaudRate())) + " baud, " +
         std::to_string(spec.serial.data_bits) + kParity[spec.serial.parity] +
         std::to_string(spec.serial.stop_bits) + " (" + spec.link.text() +
         ")? Both are set on the unit's panel";
}

// Sleeps until `until`, a ring or input on `fd`; a negative fd is left out. Returns true only for
// input on `fd`. After a timeout, a ring or a signal it returns false, and the caller goes on to
// service().
bool RunCore::wait(Clock::time_point until, int fd) {
  pollfd fds[2] = {{doorbell_.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  timespec timeout{};
  const timespec* limit = nullptr;
  if (until != Clock::time_point::max()) {
    // A time already past becomes zero, which makes ppoll return at once; a negative timeout would
    // be an error.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::max(until - Clock::now(), Clock::duration::zero()))
                        .count();
    // 2.5 s is 2500000000 ns, which splits into 2 s and 500000000 ns.
    timeout = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    limit = &timeout;
  }
  if (ppoll(fds, fd >= 0 ? 2 : 1, limit, nullptr) <= 0) return false;
  if (fds[0].revents & POLLIN) {
    // Reading sets the counter back to zero; without it the next wait() would return at once. A
    // ring after this read wakes the next one.
    std::uint64_t rung = 0;
    const ssize_t got = ::read(doorbell_.fd(), &rung, sizeof rung);
    static_cast<void>(got);
  }
  return fd >= 0 && (fds[1].revents & POLLIN) != 0;
}

// Tells the schedule how the round ended. The caller holds schedule_mutex_ and has checked that
// the schedule counts the round as running. Returns true only if the polling goes on unchanged,
// which is when the bus may start the next round by itself.
bool RunCore::round_over(Unit& unit) {
  // The next gap between rounds may carry one command again.
  unit.commanded_since_round = false;
  const std::optional<DeviceStats::Ended> end = unit.stats.last_end();
  if (!end) return false;
  const bool offline = unit.stats.state() == DeviceState::offline;
  const Clock::duration every = schedule_.polled_every(unit.index);
  const std::vector<std::string> lines = schedule_.ended(unit.index, *end, offline);
  for (const std::string& line : lines) log_line(Priority::info, line);
  // Something to log or a new interval, as when a device goes offline, means that the loop should
  // plan anew.
  return lines.empty() && schedule_.polled_every(unit.index) == every;
}

// Takes the unit's mutex; its callers already hold schedule_mutex_, which is the order
// settle_commands() uses as well.
bool RunCore::commands_waiting(Unit& unit) {
  const std::lock_guard<std::mutex> lock(unit.mutex);
  return unit.active || !unit.queue.empty();
}

bool RunCore::next_round_on_bus(Unit& unit) {
  const std::lock_guard<std::mutex> scheduled(schedule_mutex_);
  // The order matters. `leaving` comes before the index is used, and round_over() comes last
  // because it books the round's end: if an earlier test refuses, service() still finds that end
  // to book.
  if (stopping_ || unit.leaving || !schedule_.running(unit.index) || commands_waiting(unit) ||
      !round_over(unit)) {
    return false;
  }
  unit.bus_starts = true;
  // The unit's address is also the key under which cancel() withdraws the call; the lambda holds a
  // plain reference, so that must happen before the unit is destroyed.
  unit.hosted->bus().call_at(&unit, schedule_.next_due(unit.index),
                             [this, &unit] { start_on_bus(unit); });
  return true;
}

// Runs when the time given to call_at() comes. The exchange lock is taken before schedule_mutex_,
// as in start_round(), so the two cannot block each other.
void RunCore::start_on_bus(Unit& unit) {
  const auto lock = unit.hosted->modbus().LockExchanges();
  const Clock::time_point now = Clock::now();
  {
    const std::lock_guard<std::mutex> scheduled(schedule_mutex_);
    if (!std::exchange(unit.bus_starts, false)) return;  // the loop took the device back
    if (commands_waiting(unit)) {
      // bus_starts is already false here, so service() is free to start the round itself once the
      // command is done.
      ring();  // the loop runs the command first, then the round
      return;
    }
    round_begun(unit, now);
  }
  // Outside schedule_mutex_: a callback raised while asking may reach next_round_on_bus(), which
  // locks it.
  ask_round(unit, now);
}

// The loop's counterpart of start_on_bus(). service() has already found the round due, with no
// command active and the bus not holding it.
void RunCore::start_round(std::size_t index, Clock::time_point now) {
  Unit& unit = *units_[index];
  const auto lock = unit.hosted->modbus().LockExchanges();
  {
    const std::lock_guard<std::mutex> scheduled(schedule_mutex_);
    round_begun(unit, now);
  }
  ask_round(unit, now);
}

// Must come before ask_round(): the callbacks look at in_round(), and account() measures from
// `issued`. The caller holds the exchange lock and schedule_mutex_.
void RunCore::round_begun(Unit& unit, Clock::time_point now) {
  unit.stats.round_started(now);
  schedule_.started(unit.index, now);
  std::lock_guard<std::mutex> guard(unit.mutex);
  unit.issued = now;
  if (!unit.first_asked) unit.first_asked = now;
}

void RunCore::ask_round(Unit& unit, Clock::time_point now) {
  SPModbus& modbus = unit.hosted->modbus();
  unit.hosted->device().RefreshStatus();
  // Nothing in flight while the round is still open means that no request went out, so no callback
  // would ever end it. A round that already ended during the call is no longer open and is left
  // alone.
  if (unit.stats.in_round() && !modbus.IsProcessing()) {
    if (auto change = unit.stats.round_failed(now, "the device sent no request for its round")) {
      tell_state(unit, *change);
    }
    ring();
  }
}

// Ends the active command if it was heard of or is past its deadline, and starts a queued one if
// the unit is between rounds. It repeats after a start, so a command refused on the spot is
// finished in the same call.
void RunCore::settle_commands(std::size_t index, Clock::time_point now) {
  Unit& unit = *units_[index];
  for (;;) {
    std::optional<Command> ended;
    std::optional<Command> next;
    {
      const std::lock_guard<std::mutex> scheduled(schedule_mutex_);
      // Polling first: no command within a round, one between two rounds.
      const bool may_start = !unit.commanded_since_round && !schedule_.running(index);
      std::lock_guard<std::mutex> lock(unit.mutex);
      if (unit.active && (unit.active->heard != Heard::nothing || now >= unit.active->deadline)) {
        ended = std::move(unit.active);
        unit.active.reset();
      }
      if (may_start && !unit.active && !unit.queue.empty()) {
        next = std::move(unit.queue.front());
        unit.queue.erase(unit.queue.begin());
        unit.commanded_since_round = true;
        // A call already handed to the bus still comes, finds this false and does nothing.
        unit.bus_starts = false;  // the loop starts the round after it
      }
    }
    if (ended) finish_command(unit, *ended);
    if (!next) return;
    start_command(index, std::move(*next), now);
  }
}

void RunCore::start_command(std::size_t index, Command command, Clock::time_point now) {
  Unit& unit = *units_[index];
  SPModbus& modbus = unit.hosted->modbus();
  // Copied, because the command moves into unit.active before the request is used below.
  const ControlRequest request = command.request;
  const auto lock = modbus.LockExchanges();
  // Only a backstop for an exchange whose end is never heard: with a unit timeout of 1 s it lies 2
  // s plus kCommandGrace ahead.
  command.deadline = now + 2 * unit.spec.timeout + kCommandGrace;
  {
    // The command is made active before the device is asked, since a callback may come from within
    // that call and looks for it. The guard ends first, because the callback locks the same mutex.
    std::lock_guard<std::mutex> guard(unit.mutex);
    unit.issued = now;
    unit.switch_ordered = unit.switch_ordered || switches_power(request.code);
    unit.active = std::move(command);
  }
  int reply = 0;
  int length = 0;
  unit.hosted->device().DeviceIoControl(request.code, request.payload.data(),
                                        static_cast<int>(request.payload.size()), &reply,
                                        sizeof reply, length);
  // Read while the exchange lock is still held, so it tells what this call left in flight and not
  // a later state.
  const bool processing = modbus.IsProcessing();
  std::lock_guard<std::mutex> guard(unit.mutex);
  if (unit.active->heard != Heard::nothing) {
    unit.active->on_wire = false;  // ended under our lock: refused before it left
  } else if (!processing) {
    // Lets the next pass of settle_commands() end the command at once instead of at its deadline.
    unit.active->heard = Heard::sent_nothing;
  }
}

// Turns what was heard, together with the device's own control result, into an outcome for the
// caller and the sinks. Neither is told with a lock held.
void RunCore::finish_command(Unit& unit, Command& command) {
  int result = -1;
  {
    // The device may change its result during an exchange, so it is read with exchanges held off.
    const auto lock = unit.hosted->modbus().LockExchanges();
    result = control_result(unit.hosted->device());
  }
  CommandOutcome outcome;
  outcome.result = result;
  switch (command.heard) {
    case Heard::nothing:
      // The write may have reached the unit even though no end was heard, so the command must not
      // be reported as unsent.
      outcome.sent = true;
      outcome.reason = "the exchange did not end in time";
      break;
    case Heard::answered:
      outcome.sent = true;
      outcome.reason = "no result";
      break;
    case Heard::failed:
      outcome.sent = command.on_wire;
      outcome.reason = command.failure.error == LinkError::exception
                           ? "the unit refused the write: " + command.failure.detail
                           : "the write failed: " + std::string(to_string(command.failure.error)) +
                                 " (" + command.failure.detail + ")";
      break;
    case Heard::sent_nothing:
      outcome.reason = "the device sent nothing to the unit for this command";
      break;
  }
  // The device's result overrides the reason chosen above: an answered write with result 1 reads
  // "confirmed by the unit", with 3 it is not confirmed, and with another result it stays "no
  // result".
  if (result == 1) outcome.reason = "confirmed by the unit";
  if (result == 3) outcome.reason = "the unit's answer does not confirm the command";
  if (command.done) command.done(outcome);
  hub_->on_command(CommandEvent{unit.ref, command.source, command.words, outcome});
}

void RunCore::stop() {
  // A second call does nothing, as when the destructor follows an explicit stop(). The flag is set
  // before the locks below are taken, so whoever gets a lock after this function sees it.
  if (stopping_.exchange(true)) return;
  {
    // No bus starts a round from now on; one being started is waited for
    // before the devices go.
    const std::lock_guard<std::mutex> scheduled(schedule_mutex_);
    for (const auto& unit : units_) unit->bus_starts = false;
  }
  // Needs `hosted`, which belongs to the site, so it has to come before the reset below.
  for (const auto& unit : units_) unit->hosted->bus().cancel(unit.get());
  // From here `hosted` points to nothing. The units themselves stay, so counters() and devices()
  // can still report after a stop.
  site_.reset();
  for (const auto& unit : units_) {
    std::optional<Command> active;
    std::vector<Command> queued;
    {
      // command() tests stopping_ under this same mutex: a command is either queued before this
      // point and ended here, or refused there. None is left without an answer.
      std::lock_guard<std::mutex> lock(unit->mutex);
      active = std::move(unit->active);
      unit->active.reset();
      queued.swap(unit->queue);
    }
    if (active && active->done) {
      active->done(
          {-1, active->heard != Heard::sent_nothing, "vornhost stopped before the command ended"});
    }
    for (Command& command : queued) {
      if (command.done) command.done({-1, false, "vornhost stopped before the command was sent"});
    }
  }
}

// Walks units_ without units_mutex_, so it must not run at the same time as apply(). The polling
// interval is added only for offline devices.
std::vector<std::string> RunCore::counters() const {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < units_.size(); ++i) {
    const Unit& unit = *units_[i];
    std::string line = describe_device(unit.spec) + ": " + unit.stats.report();
    if (unit.stats.state() == DeviceState::offline) {
      const std::lock_guard<std::mutex> scheduled(schedule_mutex_);
      line += "; polled every " + seconds_text(schedule_.polled_every(i)) + " until it answers";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<DeviceStatus> RunCore::devices() const {
  const std::shared_lock<std::shared_mutex> lock(units_mutex_);
  std::vector<DeviceStatus> statuses;
  for (const auto& unit : units_) {
    statuses.push_back(unit->stats.status());
    const std::lock_guard<std::mutex> counted(unit->mutex);
    // Not part of the stats, so it is copied separately under the unit's mutex.
    statuses.back().commands_refused = unit->commands_refused;
  }
  return statuses;
}

AlarmSet RunCore::alarms(unsigned data_id) const {
  const std::shared_lock<std::shared_mutex> lock(units_mutex_);
  for (const auto& unit : units_) {
    if (unit->ref.data_id == data_id) return unit->alarms.now();
  }
  // An unknown data_id gives the same empty set as a device without alarms.
  return {};
}

SiteView::Ack RunCore::acknowledge(unsigned data_id, const std::string& code,
                                   const std::string& by) {
  // Copies, so that the log and the event below do not need the unit, which may be removed once
  // the lock is released.
  std::optional<DeviceRef> device;
  std::optional<ActiveAlarm> alarm;
  Ack done = Ack::no_device;
  {
    const std::shared_lock<std::shared_mutex> lock(units_mutex_);
    const auto unit = std::find_if(units_.begin(), units_.end(),
                                   [&](const auto& u) { return u->ref.data_id == data_id; });
    if (unit == units_.end()) return Ack::no_device;
    device = (*unit)->ref;
    done = (*unit)->alarms.acknowledge(code, AlarmAck{host_time_now(), by}, alarm);
  }
  // Told outside the lock: the sinks read the core's alarms back.
  if (done == Ack::done && alarm) {
    log_line(Priority::info, device->label + ": alarm acknowledged by " + by + ": code " + code +
                                 ", name " + alarm->name);
    hub_->on_alarm_ack(AlarmAckEvent{*device, *alarm});
  }
  return done;
}

// Sends nothing itself: it queues the command and wakes the loop. A refusal calls `done` at once
// on the caller's thread; an accepted command is answered later, from settle_commands(),
// remove_unit() or stop().
void RunCore::command(unsigned data_id, const ControlRequest& request, const std::string& source,
                      const std::string& words, std::function<void(const CommandOutcome&)> done) {
  std::shared_lock<std::shared_mutex> units_lock(units_mutex_);
  const auto unit = std::find_if(units_.begin(), units_.end(),
                                 [&](const auto& u) { return u->ref.data_id == data_id; });
  if (unit == units_.end()) {
    // Released before `done`, which may call back into the core; locking the same mutex again on
    // this thread would be an error.
    units_lock.unlock();
    if (done) done({-1, false, "no device with data id " + std::to_string(data_id)});
    return;
  }
  {
    std::unique_lock<std::mutex> lock((*unit)->mutex);
    // Counts only waiting commands; the active one has already left the queue.
    if (!stopping_ && (*unit)->queue.size() >= kMaxWaitingCommands) {
      ++(*unit)->commands_refused;
      lock.unlock();
      units_lock.unlock();
      if (done) done({-1, false, "busy", true});
      return;
    }
    if (!stopping_) {
      Command queued;
      queued.request = request;
      queued.source = source;
      queued.words = words;
      // Moved only on this path, so `done` is still intact for the refusal at the end.
      queued.done = std::move(done);
      (*unit)->queue.push_back(std::move(queued));
      ring();
      return;
    }
  }
  units_lock.unlock();
  if (done) done({-1, false, "vornhost is stopping: nothing was sent"});
}
