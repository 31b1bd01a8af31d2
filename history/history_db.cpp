#include "history/history_db.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>

#include <sqlite3.h>

#include "core/round_time.h"
#include "history/schema.h"
#include "history/sqlite.h"

namespace {

// The layout's version, in the database's user_version; 0 is a new file.
// 1: records; 2: and the alarm log.
constexpr std::int64_t kVersion = 2;

// One row per stored record. `id` keeps the order of arrival among records
// of the same second; `time` alone is indexed for retention, which deletes
// by age over every device.
constexpr const char* kCreate =
    "CREATE TABLE records ("
    " id INTEGER PRIMARY KEY,"
    " data_id INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " time_text TEXT NOT NULL,"
    " record BLOB NOT NULL);"
    "CREATE INDEX records_by_device ON records (data_id, time);"
    "CREATE INDEX records_by_time ON records (time);";

// One row per alarm begin, end or acknowledgement, in the order they came
// (`id`). `time` is the round's own for a begin or end, the host's for an
// acknowledgement.
constexpr const char* kCreateAlarmLog =
    "CREATE TABLE alarm_events ("
    " id INTEGER PRIMARY KEY,"
    " data_id INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " time_text TEXT NOT NULL,"
    " event TEXT NOT NULL,"
    " code TEXT NOT NULL,"
    " alarm_id TEXT NOT NULL,"
    " english TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " category TEXT NOT NULL,"
    " duration_s INTEGER,"
    " ack_by TEXT);"
    "CREATE INDEX alarm_events_by_device ON alarm_events (data_id, time);"
    "CREATE INDEX alarm_events_by_time ON alarm_events (time);"
    // Alarm events that wait for the broker, in the order they came.
    "CREATE TABLE alarm_outbox ("
    " key INTEGER PRIMARY KEY,"
    " topic TEXT NOT NULL,"
    " payload TEXT NOT NULL);";

// What each layout needs to become the next, in order from layout 0.
constexpr const char* kUpgrades[] = {kCreate, kCreateAlarmLog};
static_assert(std::size(kUpgrades) == kVersion, "one step per layout");

std::int64_t version(Connection& db) {
  return db.integer("PRAGMA user_version");
}

}  // namespace

void history_schema::refuse_foreign(Connection& db) {
  if (version(db) == 0 && db.integer("SELECT count(*) FROM sqlite_schema") != 0) {
    throw std::runtime_error("holds tables of something else, not a history database");
  }
}

void history_schema::create(Connection& db) {
  db.exec("BEGIN IMMEDIATE");
  try {
    refuse_foreign(db);
    const std::int64_t found = version(db);
    if (found < 0 || found > kVersion) {
      throw std::runtime_error("a history database of layout " + std::to_string(found) +
                               ", newer than this program's " + std::to_string(kVersion));
    }
    // An older layout is brought up to date in place, in this transaction.
    for (std::int64_t step = found; step < kVersion; ++step) db.exec(kUpgrades[step]);
    if (found != kVersion) {
      const std::string set_version = "PRAGMA user_version = " + std::to_string(kVersion);
      db.exec(set_version.c_str());
    }
    db.exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::int64_t history_schema::check(Connection& db) {
  const std::int64_t found = version(db);
  if (found == 0) throw std::runtime_error("not a history database");
  if (found < 0 || found > kVersion) {
    throw std::runtime_error("a history database of layout " + std::to_string(found) +
                             ", newer than this program's " + std::to_string(kVersion));
  }
  return found;
}

HistoryReader::HistoryReader(const std::string& path) : path_(path) {
  try {
    require_regular(path, false);
    db_ = std::make_unique<Connection>(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(db_->get(), 5000);
    alarm_log_ = history_schema::check(*db_) >= 2;
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

HistoryReader::~HistoryReader() = default;

void HistoryReader::records(unsigned data_id, std::int64_t from, std::int64_t to,
                            const std::function<bool(const StoredRecord&)>& each) const {
  Statement select(*db_,
                   "SELECT time, time_text, record FROM records"
                   " WHERE data_id = ?1 AND time BETWEEN ?2 AND ?3 ORDER BY time, id");
  select.bind(1, static_cast<std::int64_t>(data_id));
  select.bind(2, from);
  select.bind(3, to);
  StoredRecord record{data_id, 0, {}, {}};
  while (select.step()) {
    record.time = select.integer(0);
    record.time_text = select.text(1);
    const unsigned char* bytes = select.blob(2);
    record.record.assign(bytes, bytes + select.bytes(2));
    if (!each(record)) break;
  }
}

std::vector<HistoryReader::DeviceSummary> HistoryReader::devices() const {
  Statement select(*db_,
                   "SELECT data_id, count(*), min(time), max(time) FROM records"
                   " GROUP BY data_id ORDER BY data_id");
  std::vector<DeviceSummary> devices;
  while (select.step()) {
    devices.push_back({static_cast<unsigned>(select.integer(0)), select.integer(1),
                       select.integer(2), select.integer(3)});
  }
  return devices;
}

void HistoryReader::alarm_events(std::optional<unsigned> data_id, std::int64_t from,
                                 std::int64_t to,
                                 const std::function<bool(const AlarmLogEntry&)>& each) const {
  if (!alarm_log_) return;  // a database of the older layout has none yet
  Statement select(*db_,
                   "SELECT data_id, time, time_text, event, code, alarm_id, english, name,"
                   " category, duration_s, ack_by FROM alarm_events"
                   " WHERE (?1 IS NULL OR data_id = ?1) AND time BETWEEN ?2 AND ?3 ORDER BY id");
  if (data_id) select.bind(1, static_cast<std::int64_t>(*data_id));
  select.bind(2, from);
  select.bind(3, to);
  while (select.step()) {
    if (!each(alarm_entry_of(select))) break;
  }
}

std::vector<KeptAlarm> HistoryReader::active_alarms() const {
  std::vector<KeptAlarm> kept;
  if (!alarm_log_) return kept;
  // The log in order: what began and has not ended since is still active.
  std::map<std::pair<unsigned, std::string>, std::size_t> at;  // (data id, code) -> index in kept
  Statement select(*db_,
                   "SELECT data_id, time, time_text, event, code, alarm_id, english, name,"
                   " category, duration_s, ack_by FROM alarm_events ORDER BY id");
  while (select.step()) {
    const AlarmLogEntry entry = alarm_entry_of(select);
    const auto key = std::make_pair(entry.data_id, entry.code);
    const auto found = at.find(key);
    if (entry.event == kAlarmBegin) {
      KeptAlarm alarm;
      alarm.data_id = entry.data_id;
      alarm.alarm = ActiveAlarm{entry.code,
                                entry.category,
                                entry.name,
                                AlarmIdentity{entry.alarm_id, entry.english},
                                RoundTime{static_cast<std::time_t>(entry.time), entry.time_text},
                                std::nullopt};
      if (found != at.end()) {
        kept[found->second] = alarm;
      } else {
        at.emplace(key, kept.size());
        kept.push_back(alarm);
      }
    } else if (found != at.end() && entry.event == kAlarmAck) {
      kept[found->second].alarm.ack =
          AlarmAck{RoundTime{static_cast<std::time_t>(entry.time), entry.time_text}, entry.ack_by};
    } else if (found != at.end() && entry.event == kAlarmEnd) {
      kept[found->second].data_id = 0;  // ended: dropped below
      kept[found->second].alarm.code.clear();
      at.erase(found);
    }
  }
  kept.erase(std::remove_if(kept.begin(), kept.end(),
                            [](const KeptAlarm& k) { return k.alarm.code.empty(); }),
             kept.end());
  // As of the device's last stored round.
  const std::vector<DeviceSummary> summaries = devices();
  for (KeptAlarm& alarm : kept) {
    for (const DeviceSummary& device : summaries) {
      if (device.data_id == alarm.data_id) {
        alarm.as_of =
            RoundTime{static_cast<std::time_t>(device.last), local_time_text(device.last)};
      }
    }
  }
  return kept;
}

AlarmLogEntry alarm_entry_of(Statement& row) {
  AlarmLogEntry entry;
  entry.data_id = static_cast<unsigned>(row.integer(0));
  entry.time = row.integer(1);
  entry.time_text = row.text(2);
  entry.event = row.text(3);
  entry.code = row.text(4);
  entry.alarm_id = row.text(5);
  entry.english = row.text(6);
  entry.name = row.text(7);
  entry.category = row.text(8);
  if (!row.is_null(9)) entry.duration_s = row.integer(9);
  if (!row.is_null(10)) entry.ack_by = row.text(10);
  return entry;
}

AlarmLogEntry alarm_entry(const AlarmEvent& event) {
  AlarmLogEntry entry;
  entry.data_id = event.device.data_id;
  entry.time = static_cast<std::int64_t>(event.time.seconds);
  entry.time_text = event.time.text;
  entry.event = event.begin ? kAlarmBegin : kAlarmEnd;
  entry.code = event.code;
  entry.alarm_id = event.identity.id;
  entry.english = event.identity.english;
  entry.name = event.name;
  entry.category = event.category;
  entry.duration_s = event.duration_s;
  return entry;
}

AlarmLogEntry alarm_entry(const AlarmAckEvent& event) {
  AlarmLogEntry entry;
  const ActiveAlarm& alarm = event.alarm;
  entry.data_id = event.device.data_id;
  if (alarm.ack) {
    entry.time = static_cast<std::int64_t>(alarm.ack->time.seconds);
    entry.time_text = alarm.ack->time.text;
    entry.ack_by = alarm.ack->by;
  }
  entry.event = kAlarmAck;
  entry.code = alarm.code;
  entry.alarm_id = alarm.identity.id;
  entry.english = alarm.identity.english;
  entry.name = alarm.name;
  entry.category = alarm.category;
  return entry;
}
