#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/device_profile.h"
#include "core/events.h"

// The host's own alarm for a device whose link is lost. Its code holds
// letters and a hyphen, which no signal-code scheme of the unit makes, so it
// never meets one of the unit's codes.
struct HostAlarm {
  const char* code;
  const char* id;
  const char* english;
  const char* name;  // as the unit would name it
  const char* category;
};
inline constexpr HostAlarm kCommunicationLost{"HOST-LINK-01", "communication_lost",
                                              "communication lost", "通讯中断", "主机告警"};

// The id and English name of a device type's alarm, from its profile; empty
// where the profile has none.
using AlarmNamer = std::function<AlarmIdentity(const std::string& type, const std::string& code,
                                               const std::string& name)>;

// Names each alarm by its device type's profile: the alarm input the device
// names (its Chinese name) is the profile's key.
AlarmNamer profile_alarm_namer(DeviceProfiles profiles);

// One device's alarms as the host knows them, between the device's alarm
// checks and the sinks. It turns what the checks say into the events the log
// and the north side keep, so that:
//   - an alarm kept active from before a restart does not begin again when
//     the first round sees it, and one the first complete round no longer
//     sees ends, dated by that round;
//   - a lost link is an alarm of its own, ended by the next complete round;
//   - while the link is lost the unit's alarms are unknown, not active;
//   - an acknowledgement holds until the alarm ends.
// Safe from any thread; every call returns the events to tell, in order.
class DeviceAlarms {
 public:
  DeviceAlarms(const DeviceRef& device, AlarmNamer namer);

  // Before the first round: an alarm active when the run last stopped.
  void restore(const KeptAlarm& kept);

  // The device's check says the alarm began or ended in the round of `time`.
  std::vector<AlarmEvent> checked(bool begin, const std::string& code, const std::string& category,
                                  const std::string& name, const RoundTime& time);
  // A round completed at `time`, after its checks.
  std::vector<AlarmEvent> round_completed(const RoundTime& time);
  // The device went offline at host time `time`.
  std::vector<AlarmEvent> link_lost(const RoundTime& time);

  // Marks the active alarm acknowledged; `acknowledged` gets the alarm as it
  // stands after the call.
  SiteView::Ack acknowledge(const std::string& code, const AlarmAck& ack,
                            std::optional<ActiveAlarm>& acknowledged);

  AlarmSet now() const;

 private:
  struct Entry {
    ActiveAlarm alarm;
    bool restored = false;  // kept from before a restart, not seen by a round since
  };
  std::vector<Entry>::iterator find(const std::string& code);
  AlarmEvent event_of(bool begin, const ActiveAlarm& alarm, const RoundTime& time) const;

  const DeviceRef& device_;
  const AlarmNamer namer_;
  mutable std::mutex mutex_;
  bool known_ = false;
  std::optional<RoundTime> as_of_;
  std::vector<Entry> active_;  // in the order they began
};
