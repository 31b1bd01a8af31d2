// The host's view of one device's alarms: what becomes an event, across
// restarts, lost links and acknowledgements.

#include "core/device_alarms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

const DeviceRef kUnit{3, "kr40", "tcp:127.0.0.1:1502", 1, "device 3"};
const RoundTime kT1{1766052005, "2026-12-18 10:00:05"};
const RoundTime kT2{1766052010, "2026-12-18 10:00:10"};
const RoundTime kT3{1766052070, "2026-12-18 10:01:10"};
const char* const kFire = "601400101001";
const char* const kLeak = "601400301001";

AlarmIdentity profile(const std::string&, const std::string& code, const std::string&) {
  if (code == kFire) return {"fire", "fire alarm"};
  return {};
}

// "begin 601400101001", "end 601400101001 after 5 s"
std::vector<std::string> said(const std::vector<AlarmEvent>& events) {
  std::vector<std::string> lines;
  for (const AlarmEvent& event : events) {
    std::string line =
        std::string(event.begin ? "begin " : "end ") + event.code + " at " + event.time.text;
    if (event.duration_s) line += " after " + std::to_string(*event.duration_s) + " s";
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> codes(const AlarmSet& set) {
  std::vector<std::string> out;
  for (const ActiveAlarm& alarm : set.active) out.push_back(alarm.code);
  return out;
}

KeptAlarm kept(const char* code, const RoundTime& since, std::optional<AlarmAck> ack = {}) {
  return KeptAlarm{3, ActiveAlarm{code, "其它故障告警", "火警故障", {}, since, ack}, kT1};
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DeviceAlarms, ABeginAndItsEndAreEventsWithTheProfilesNameAndTheDuration) {
  DeviceAlarms alarms(kUnit, profile);
  const auto begun = alarms.checked(true, kFire, "其它故障告警", "火警故障", kT1);
  ASSERT_EQ(begun.size(), 1U);
  EXPECT_EQ(begun[0].identity.id, "fire");
  EXPECT_EQ(begun[0].identity.english, "fire alarm");
  EXPECT_FALSE(begun[0].duration_s);
  EXPECT_THAT(said(alarms.checked(true, kLeak, "其它故障告警", "地面漏水报警", kT2)),
              ElementsAre("begin 601400301001 at 2026-12-18 10:00:10"));
  // Told twice, active once, since its first begin.
  EXPECT_THAT(said(alarms.checked(true, kFire, "其它故障告警", "火警故障", kT2)), IsEmpty());
  EXPECT_THAT(said(alarms.round_completed(kT2)), IsEmpty());
  EXPECT_THAT(codes(alarms.now()), ElementsAre(kFire, kLeak));
  EXPECT_EQ(alarms.now().active[0].since.text, kT1.text);
  EXPECT_TRUE(alarms.now().known);

  EXPECT_THAT(said(alarms.checked(false, kFire, "其它故障告警", "火警故障", kT3)),
              ElementsAre("end 601400101001 at 2026-12-18 10:01:10 after 65 s"));
  EXPECT_THAT(codes(alarms.now()), ElementsAre(kLeak));
  EXPECT_EQ(alarms.now().active[0].identity.english, "");  // no profile name: none made up
  // An end of an alarm the host never saw begin is nothing to tell.
  EXPECT_THAT(said(alarms.checked(false, kFire, "其它故障告警", "火警故障", kT3)), IsEmpty());
}

// After a restart the device's checks begin afresh: what the log kept active
// goes on if the first round sees it, and ends with that round if not.
TEST(DeviceAlarms, AfterARestartAKeptAlarmGoesOnOrEndsWithTheFirstCompleteRound) {
  struct Case {
    const char* what;
    bool seen_in_first_round;
    std::vector<std::string> events;
    std::vector<std::string> active;
  };
  const Case cases[] = {
      {"still active", true, {}, {kFire}},
      {"cleared while down", false, {"end 601400101001 at 2026-12-18 10:01:10 after 65 s"}, {}},
  };
  for (const Case& c : cases) {
    DeviceAlarms alarms(kUnit, profile);
    alarms.restore(kept(kFire, kT1, AlarmAck{kT2, "shift-a"}));
    // Before the first round: the kept set, not known to be current.
    EXPECT_FALSE(alarms.now().known) << c.what;
    EXPECT_EQ(alarms.now().as_of->text, kT1.text) << c.what;
    EXPECT_THAT(codes(alarms.now()), ElementsAre(kFire)) << c.what;
    std::vector<AlarmEvent> events;
    if (c.seen_in_first_round)
      events = alarms.checked(true, kFire, "其它故障告警", "火警故障", kT3);
    for (const AlarmEvent& e : alarms.round_completed(kT3)) events.push_back(e);
    EXPECT_EQ(said(events), c.events) << c.what;
    EXPECT_EQ(codes(alarms.now()), c.active) << c.what;
    EXPECT_TRUE(alarms.now().known) << c.what;
    if (c.seen_in_first_round) {
      // The acknowledgement holds: it is the same alarm.
      EXPECT_EQ(alarms.now().active[0].ack->by, "shift-a");
      EXPECT_EQ(alarms.now().active[0].since.text, kT1.text);
      // Later rounds do not end it.
      EXPECT_THAT(said(alarms.round_completed(kT3)), IsEmpty());
    }
  }
}

TEST(DeviceAlarms, ALostLinkIsAnAlarmOnceEndedByTheNextCompleteRoundAndUnknownMeanwhile) {
  DeviceAlarms alarms(kUnit, profile);
  alarms.checked(true, kFire, "其它故障告警", "火警故障", kT1);
  alarms.round_completed(kT1);
  const auto lost = alarms.link_lost(kT2);
  ASSERT_EQ(lost.size(), 1U);
  EXPECT_TRUE(lost[0].begin);
  EXPECT_EQ(lost[0].code, kCommunicationLost.code);
  EXPECT_EQ(lost[0].identity.id, "communication_lost");
  EXPECT_EQ(lost[0].identity.english, "communication lost");
  EXPECT_THAT(said(alarms.link_lost(kT2)), IsEmpty());  // offline again: no second begin
  const AlarmSet offline = alarms.now();
  EXPECT_FALSE(offline.known);
  EXPECT_EQ(offline.as_of->text, kT1.text);  // the unit's alarms as of its last round
  EXPECT_THAT(codes(offline), ElementsAre(kFire, kCommunicationLost.code));

  EXPECT_THAT(said(alarms.round_completed(kT3)),
              ElementsAre("end HOST-LINK-01 at 2026-12-18 10:01:10 after 60 s"));
  EXPECT_THAT(codes(alarms.now()), ElementsAre(kFire));
  EXPECT_TRUE(alarms.now().known);
}

TEST(DeviceAlarms, AnAcknowledgementHoldsUntilTheAlarmEndsAndABeginAgainNeedsANewOne) {
  DeviceAlarms alarms(kUnit, profile);
  std::optional<ActiveAlarm> acknowledged;
  EXPECT_EQ(alarms.acknowledge(kFire, AlarmAck{kT2, "operator"}, acknowledged),
            SiteView::Ack::not_active);
  alarms.checked(true, kFire, "其它故障告警", "火警故障", kT1);
  EXPECT_EQ(alarms.acknowledge(kFire, AlarmAck{kT2, "operator"}, acknowledged),
            SiteView::Ack::done);
  EXPECT_EQ(acknowledged->ack->by, "operator");
  EXPECT_EQ(alarms.acknowledge(kFire, AlarmAck{kT3, "shift-b"}, acknowledged),
            SiteView::Ack::already);
  EXPECT_EQ(alarms.now().active[0].ack->by, "operator");
  EXPECT_EQ(alarms.now().active[0].ack->time.text, kT2.text);

  alarms.checked(false, kFire, "其它故障告警", "火警故障", kT3);
  alarms.checked(true, kFire, "其它故障告警", "火警故障", kT3);
  EXPECT_FALSE(alarms.now().active[0].ack);
}

}  // namespace
