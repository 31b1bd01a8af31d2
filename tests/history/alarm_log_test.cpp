// The alarm log in the history database: what the store writes, what the
// reader lists and restores, the upgrade of a database of records only, and
// retention.

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/history_sink.h"
#include "history/history_store.h"
#include "history/sqlite.h"
#include "tests/history/history_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using AlarmLog = HistoryTest;

const DeviceRef kUnit{3, "kr40", "tcp:127.0.0.1:1502", 1, "device 3"};
const DeviceRef kOther{4, "kr40", "tcp:127.0.0.1:1503", 1, "device 4"};

RoundTime at(std::int64_t seconds) {
  return RoundTime{static_cast<std::time_t>(kBase + seconds), local_time_text(kBase + seconds)};
}

AlarmEvent event(const DeviceRef& device, bool begin, const char* code, std::int64_t seconds,
                 std::optional<std::int64_t> duration = std::nullopt) {
  return AlarmEvent{device,
                    begin,
                    code,
                    "其它故障告警",
                    "火警故障",
                    at(seconds),
                    AlarmIdentity{"fire", "fire alarm"},
                    duration};
}

// "begin 3 A" for each row of the log, in order.
std::vector<std::string> log_of(const std::string& path, std::optional<unsigned> data_id = {},
                                std::int64_t from = INT64_MIN, std::int64_t to = INT64_MAX) {
  std::vector<std::string> rows;
  HistoryReader(path).alarm_events(data_id, from, to, [&](const AlarmLogEntry& e) {
    std::string row = e.event + " " + std::to_string(e.data_id) + " " + e.code;
    if (e.duration_s) row += " " + std::to_string(*e.duration_s) + "s";
    if (!e.ack_by.empty()) row += " by " + e.ack_by;
    rows.push_back(row);
    return true;
  });
  return rows;
}

TEST_F(AlarmLog, EveryBeginEndAndAcknowledgementIsARowInTheOrderTheyCame) {
  {
    HistoryStore store({db}, kRecordSize, quick());
    store.add_alarm(alarm_entry(event(kUnit, true, "A", 0)));
    store.add_alarm(alarm_entry(event(kOther, true, "A", 1)));
    ActiveAlarm acked{
        "A", "其它故障告警", "火警故障", {"fire", "fire alarm"}, at(0), AlarmAck{at(2), "shift-a"}};
    store.add_alarm(alarm_entry(AlarmAckEvent{kUnit, acked}));
    store.add_alarm(alarm_entry(event(kUnit, false, "A", 5, 5)));
    ASSERT_TRUE(store.flush(std::chrono::seconds(30)));
  }
  EXPECT_THAT(log_of(db),
              ElementsAre("begin 3 A", "begin 4 A", "ack 3 A by shift-a", "end 3 A 5s"));
  EXPECT_THAT(log_of(db, 3U), ElementsAre("begin 3 A", "ack 3 A by shift-a", "end 3 A 5s"));
  EXPECT_THAT(log_of(db, {}, kBase + 1, kBase + 2), ElementsAre("begin 4 A", "ack 3 A by shift-a"));
  std::vector<AlarmLogEntry> rows;
  HistoryReader(db).alarm_events(3U, INT64_MIN, INT64_MAX, [&](const AlarmLogEntry& e) {
    rows.push_back(e);
    return true;
  });
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0].alarm_id, "fire");
  EXPECT_EQ(rows[0].english, "fire alarm");
  EXPECT_EQ(rows[0].name, "火警故障");
  EXPECT_EQ(rows[0].category, "其它故障告警");
  EXPECT_EQ(rows[0].time_text, "2026-12-18 10:00:00");
}

// What was active at the stop, with its acknowledgement, as of the device's
// last stored record; what ended or began again is taken in order.
TEST_F(AlarmLog, TheActiveSetAtTheStopIsWhatBeganAndDidNotEnd) {
  {
    HistoryStore store({db}, kRecordSize, quick());
    add(store, 3, make_record(3, stamp_after(40)));
    store.add_alarm(alarm_entry(event(kUnit, true, "A", 0)));
    store.add_alarm(alarm_entry(event(kUnit, true, "B", 1)));
    store.add_alarm(alarm_entry(event(kUnit, false, "B", 2, 1)));
    store.add_alarm(alarm_entry(event(kUnit, true, "C", 3)));
    store.add_alarm(alarm_entry(event(kUnit, false, "C", 4, 1)));
    store.add_alarm(alarm_entry(event(kUnit, true, "C", 10)));
    ActiveAlarm acked{"A", "其它故障告警", "火警故障", {}, at(0), AlarmAck{at(20), "operator"}};
    store.add_alarm(alarm_entry(AlarmAckEvent{kUnit, acked}));
    store.add_alarm(alarm_entry(event(kOther, true, "D", 5)));
    ASSERT_TRUE(store.flush(std::chrono::seconds(30)));
  }
  const std::vector<KeptAlarm> kept = HistoryReader(db).active_alarms();
  std::vector<std::string> seen;
  for (const KeptAlarm& k : kept) {
    std::string row =
        std::to_string(k.data_id) + " " + k.alarm.code + " since " + k.alarm.since.text;
    if (k.alarm.ack) row += " acked by " + k.alarm.ack->by;
    if (k.as_of) row += " as of " + k.as_of->text;
    seen.push_back(row);
  }
  EXPECT_THAT(seen, ElementsAre("3 A since 2026-12-18 10:00:00 acked by operator as of "
                                "2026-12-18 10:00:40",
                                "3 C since 2026-12-18 10:00:10 as of 2026-12-18 10:00:40",
                                "4 D since 2026-12-18 10:00:05"));
}

TEST_F(AlarmLog, ADatabaseOfRecordsOnlyIsUpgradedInPlaceAndKeepsItsRecords) {
  {
    // The layout before the alarm log, as an earlier host made it.
    Connection old(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    old.exec(
        "CREATE TABLE records (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
        " time INTEGER NOT NULL, time_text TEXT NOT NULL, record BLOB NOT NULL);"
        "CREATE INDEX records_by_device ON records (data_id, time);"
        "CREATE INDEX records_by_time ON records (time);"
        "PRAGMA user_version = 1;");
    const auto record = make_record(3, stamp_after(0));
    Statement insert(old,
                     "INSERT INTO records (data_id, time, time_text, record) VALUES (3, ?1, "
                     "'2026-12-18 10:00:00', ?2)");
    insert.bind(1, kBase);
    insert.bind(2, record.data(), record.size());
    insert.step();
  }
  // A reader of the new program reads the old layout: records, no alarms.
  EXPECT_EQ(all_records(db, 3).size(), 1U);
  EXPECT_TRUE(log_of(db).empty());
  {
    HistoryStore store({db}, kRecordSize, quick());
    store.add_alarm(alarm_entry(event(kUnit, true, "A", 1)));
    ASSERT_TRUE(store.flush(std::chrono::seconds(30)));
  }
  EXPECT_EQ(all_records(db, 3).size(), 1U);
  EXPECT_THAT(log_of(db), ElementsAre("begin 3 A"));
  Connection check(db, SQLITE_OPEN_READONLY);
  EXPECT_EQ(check.integer("PRAGMA user_version"), 2);
}

TEST_F(AlarmLog, ALayoutNewerThanTheProgramIsRefused) {
  {
    Connection newer(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    newer.exec("CREATE TABLE records (id INTEGER PRIMARY KEY); PRAGMA user_version = 9;");
  }
  EXPECT_THROW(
      {
        try {
          HistoryStore store({db}, kRecordSize, quick());
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("layout 9, newer than this program's 2"));
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(HistoryReader reader(db), std::runtime_error);
}

TEST_F(AlarmLog, RetentionTakesAlarmEventsByAgeAsItTakesRecords) {
  const std::int64_t day = 86400;
  {
    HistoryStore::Options options = quick();
    options.now = [&] { return kBase + 10 * day; };
    options.retention_every = std::chrono::seconds(1);
    HistoryStore store({db, 7}, kRecordSize, options);
    store.add_alarm(alarm_entry(event(kUnit, true, "OLD", 0)));
    store.add_alarm(alarm_entry(event(kUnit, true, "NEW", 9 * day)));
    ASSERT_TRUE(store.flush(std::chrono::seconds(30)));
    // Retention runs between batches, every second here: wait for the old
    // row to go.
    for (int i = 0; i < 600 && log_of(db).size() != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(log_of(db), ElementsAre("begin 3 NEW"));
}

TEST_F(AlarmLog, TheSinkWritesTheCoresEventsAndHandsBackWhatWasActive) {
  {
    HistorySink sink(std::make_unique<HistoryStore>(HistorySettings{db}, kRecordSize, quick()));
    sink.on_alarm(event(kUnit, true, "A", 0));
    sink.on_alarm(event(kUnit, true, "B", 1));
    sink.on_alarm(event(kUnit, false, "B", 3, 2));
    ASSERT_TRUE(sink.store().flush(std::chrono::seconds(30)));
  }
  const auto kept = HistoryReader(db).active_alarms();
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept[0].alarm.code, "A");
  EXPECT_EQ(kept[0].alarm.identity.english, "fire alarm");
}

}  // namespace
