#include "history/history_db.h"

#include <limits>
#include <stdexcept>

#include <sqlite3.h>

#include "history/schema.h"
#include "history/sqlite.h"

namespace {

// The layout's version, in the database's user_version; 0 is a new file.
constexpr std::int64_t kVersion = 1;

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
    "CREATE INDEX records_by_time ON records (time);"
    "PRAGMA user_version = 1;";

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
    if (found == 0) db.exec(kCreate);
    if (found != 0 && found != kVersion) {
      throw std::runtime_error("a history database of layout " + std::to_string(found) + ", not " +
                               std::to_string(kVersion));
    }
    db.exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void history_schema::check(Connection& db) {
  const std::int64_t found = version(db);
  if (found == 0) throw std::runtime_error("not a history database");
  if (found != kVersion) {
    throw std::runtime_error("a history database of layout " + std::to_string(found) + ", not " +
                             std::to_string(kVersion));
  }
}

HistoryReader::HistoryReader(const std::string& path) : path_(path) {
  try {
    require_regular(path, false);
    db_ = std::make_unique<Connection>(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(db_->get(), 5000);
    history_schema::check(*db_);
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
