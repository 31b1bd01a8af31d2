/*
 * Keeps one device's active alarms and turns changes to them into begin and end events. Alarms
 * from an earlier run are restored first; then a round's checks come in, followed by the call that
 * completes the round, which ends whatever restored alarm the checks did not confirm. A lost link
 * joins the same list under the host's own code. One mutex guards the list, the known flag and the
 * time it stands for.
 */
#include "core/device_alarms.h"

#include <algorithm>

AlarmNamer profile_alarm_namer(DeviceProfiles profiles) {
  // The closure owns the profiles. Lookup goes by the alarm's name and ignores its code; an
  // unknown type or name gives an empty identity.
  return [profiles = std::move(profiles)](const std::string& type, const std::string&,
                                          const std::string& name) {
    const auto profile = profiles.find(type);
    if (profile == profiles.end()) return AlarmIdentity{};
    const ProfileAlarm* alarm = profile->second->alarm_by_key(name);
    return alarm ? AlarmIdentity{alarm->id, alarm->name} : AlarmIdentity{};
  };
}

// Keeps a reference to `device`, not a copy, so the DeviceRef must outlive this object.
DeviceAlarms::DeviceAlarms(const DeviceRef& device, AlarmNamer namer)
    : device_(device), namer_(std::move(namer)) {}

// Call with mutex_ held; the iterator holds only until active_ next changes. Callers look a code
// up before adding it, so a code appears at most once.
std::vector<DeviceAlarms::Entry>::iterator DeviceAlarms::find(const std::string& code) {
  return std::find_if(active_.begin(), active_.end(),
                      [&](const Entry& entry) { return entry.alarm.code == code; });
}

AlarmEvent DeviceAlarms::event_of(bool begin, const ActiveAlarm& alarm,
                                  const RoundTime& time) const {
  AlarmEvent event{device_, begin, alarm.code, alarm.category, alarm.name, time, alarm.identity};
  // Only an end has a duration. Begun at 100 and ended at 160 gives 60 seconds; a clock set back
  // to 90 gives 0, not -10.
  if (!begin) event.duration_s = std::max<std::int64_t>(0, time.seconds - alarm.since.seconds);
  return event;
}

void DeviceAlarms::restore(const KeptAlarm& kept) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The newest of the kept times wins, in whatever order the alarms are restored.
  if (kept.as_of && (!as_of_ || kept.as_of->seconds > as_of_->seconds)) as_of_ = kept.as_of;
  const auto found = find(kept.alarm.code);
  if (found != active_.end()) {
    found->alarm = kept.alarm;
    return;
  }
  active_.push_back({kept.alarm, true});
}

std::vector<AlarmEvent> DeviceAlarms::checked(bool begin, const std::string& code,
                                              const std::string& category, const std::string& name,
                                              const RoundTime& time) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = find(code);
  if (begin) {
    if (found != active_.end()) {
      // Active before the restart and still: the same alarm goes on.
      found->restored = false;
      return {};
    }
    ActiveAlarm alarm{code, category,
                      name, namer_ ? namer_(device_.type, code, name) : AlarmIdentity{},
                      time, std::nullopt};
    active_.push_back({alarm, false});
    return {event_of(true, alarm, time)};
  }
  // An end for an alarm that is not active tells nothing.
  if (found == active_.end()) return {};
  // Built before the erase, which destroys the entry it reads.
  const AlarmEvent event = event_of(false, found->alarm, time);
  active_.erase(found);
  return {event};
}

// Has to come after the round's checks: called earlier, it would end restored alarms the checks
// were about to confirm.
std::vector<AlarmEvent> DeviceAlarms::round_completed(const RoundTime& time) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<AlarmEvent> ended;
  for (auto it = active_.begin(); it != active_.end();) {
    // Kept from before, and this round's checks did not see it: it cleared
    // while the host was down. The lost link ends with any complete round.
    if (it->restored || it->alarm.code == kCommunicationLost.code) {
      ended.push_back(event_of(false, it->alarm, time));
      it = active_.erase(it);
    } else {
      ++it;
    }
  }
  known_ = true;
  as_of_ = time;
  return ended;
}

std::vector<AlarmEvent> DeviceAlarms::link_lost(const RoundTime& time) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The unit's alarms stay in the list and are only marked unknown, so they go on with their start
  // times once a round completes.
  known_ = false;
  const auto found = find(kCommunicationLost.code);
  // A repeated loss, or one restored from before, does not begin a second time.
  if (found != active_.end()) {
    found->restored = false;
    return {};
  }
  const ActiveAlarm alarm{kCommunicationLost.code,
                          kCommunicationLost.category,
                          kCommunicationLost.name,
                          {kCommunicationLost.id, kCommunicationLost.english},
                          time,
                          std::nullopt};
  active_.push_back({alarm, false});
  return {event_of(true, alarm, time)};
}

SiteView::Ack DeviceAlarms::acknowledge(const std::string& code, const AlarmAck& ack,
                                        std::optional<ActiveAlarm>& acknowledged) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = find(code);
  if (found == active_.end()) return SiteView::Ack::not_active;
  // Filled in here too, so that a caller told `already` sees the first acknowledgement, which is
  // not replaced.
  acknowledged = found->alarm;
  if (found->alarm.ack) return SiteView::Ack::already;
  found->alarm.ack = ack;
  acknowledged = found->alarm;
  return SiteView::Ack::done;
}

// Returns a copy taken under the lock, so flag, time and alarms belong together. `known` is false
// until a first round completes.
AlarmSet DeviceAlarms::now() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  AlarmSet set;
  set.known = known_;
  set.as_of = as_of_;
  for (const Entry& entry : active_) set.active.push_back(entry.alarm);
  return set;
}
