#include "history/history_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <sqlite3.h>

#include "core/round_time.h"
#include "history/record_time.h"
#include "history/schema.h"
#include "history/sqlite.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMiB = 1024 * 1024;

void say_on_stderr(const std::string& line) {
  // One write, so that lines of other threads never cut into it.
  const std::string whole = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, whole.data(), whole.size());
}

// "1 record", "5 records".
std::string records(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " record" : " records");
}

std::int64_t clock_now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

HistoryStore::Options with_defaults(HistoryStore::Options options) {
  if (!options.now) options.now = clock_now;
  if (!options.say) options.say = say_on_stderr;
  options.queue_records = std::max<std::size_t>(options.queue_records, 1);
  options.batch_records = std::max<std::size_t>(options.batch_records, 1);
  options.retention_rows = std::max<std::size_t>(options.retention_rows, 1);
  // Retention that is always due would keep the writer awake.
  options.retention_every = std::max(options.retention_every, std::chrono::seconds(1));
  return options;
}

}  // namespace

HistoryStore::HistoryStore(HistorySettings settings, std::size_t record_size)
    : HistoryStore(std::move(settings), record_size, Options{}) {}

HistoryStore::HistoryStore(HistorySettings settings, std::size_t record_size, Options options)
    : settings_(std::move(settings)),
      record_size_(record_size),
      options_(with_defaults(std::move(options))),
      batch_(options_.batch_records),
      // Left uninitialised: pages of the queue the disk never lets fill are
      // never touched.
      batch_bytes_(new unsigned char[options_.batch_records * record_size]),
      slots_(options_.queue_records),
      bytes_(new unsigned char[options_.queue_records * record_size]) {
  batch_.clear();
  try {
    open(true);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("history " + settings_.path + ": cannot open: " + e.what());
  }
  std::string keeps = settings_.keep_days > 0 ? "the records of the last " +
                                                    std::to_string(settings_.keep_days) + " days"
                                              : "every record, whatever its age";
  if (settings_.max_mb) keeps += ", in at most " + std::to_string(*settings_.max_mb) + " MB";
  options_.say("history " + settings_.path + ": keeps " + keeps);
  writer_ = std::thread([this] { run(); });
}

HistoryStore::~HistoryStore() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

namespace {

std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_of(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino));
}

std::int64_t file_size(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_size) : 0;
}

// A record on its way from a replaced file to the one now there.
struct StoredRow {
  std::int64_t data_id;
  std::int64_t time;
  std::string time_text;
  std::vector<unsigned char> record;
};

bool is_damage(int code) {
  return (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB;
}

// The log's share of a size limit: an eighth, at most SQLite's own default.
std::int64_t log_budget(const std::optional<std::int64_t>& max_mb) {
  constexpr std::int64_t kDefault = 4 * kMiB;
  return max_mb ? std::clamp<std::int64_t>(*max_mb * kMiB / 8, 64 * 1024, kDefault) : kDefault;
}

}  // namespace

void HistoryStore::open(bool check_whole) {
  require_regular(settings_.path, true);
  const std::filesystem::path folder = std::filesystem::path(settings_.path).parent_path();
  std::error_code ignored;
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  auto db = std::make_unique<Connection>(
      settings_.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  // Another program holding the file a moment (the sqlite3 shell) is waited
  // for on this thread, never on a bus.
  sqlite3_busy_timeout(db->get(), static_cast<int>(options_.busy_wait.count()));
  if (check_whole) {
    Statement check(*db, "PRAGMA quick_check");
    const std::string found = check.step() ? check.text(0) : "ok";
    if (found != "ok") {
      throw std::runtime_error("the database is damaged (" + found + "); move it aside (mv " +
                               settings_.path + " " + settings_.path +
                               ".damaged) and start again with a new one");
    }
  }
  // Before the log is set up, so that a file of something else is left as
  // it was.
  history_schema::refuse_foreign(*db);
  {
    Statement mode(*db, "PRAGMA journal_mode = WAL");
    if (!mode.step() || mode.text(0) != "wal") {
      throw std::runtime_error("cannot keep a write-ahead log here, which readers need");
    }
  }
  // A commit reaches the log before it returns: a killed process loses
  // nothing committed; only a power cut may take the last commits back.
  db->exec("PRAGMA synchronous = NORMAL");
  // The log stays within its share of the size: written into the database
  // that often, and cut back to that size after.
  page_size_ = db->integer("PRAGMA page_size");
  const std::int64_t budget = log_budget(settings_.max_mb);
  sqlite3_wal_autocheckpoint(db->get(), static_cast<int>(budget / page_size_));
  db->exec(("PRAGMA journal_size_limit = " + std::to_string(budget)).c_str());
  history_schema::create(*db);
  begin_ = std::make_unique<Statement>(*db, "BEGIN IMMEDIATE");
  insert_ = std::make_unique<Statement>(
      *db, "INSERT INTO records (data_id, time, time_text, record) VALUES (?1, ?2, ?3, ?4)");
  commit_ = std::make_unique<Statement>(*db, "COMMIT");
  delete_old_ = std::make_unique<Statement>(
      *db,
      "DELETE FROM records WHERE id IN"
      " (SELECT id FROM records WHERE time < ?1 ORDER BY time LIMIT ?2)");
  delete_oldest_ = std::make_unique<Statement>(
      *db, "DELETE FROM records WHERE id IN (SELECT id FROM records ORDER BY time LIMIT ?1)");
  page_count_ = std::make_unique<Statement>(*db, "PRAGMA page_count");
  free_pages_ = std::make_unique<Statement>(*db, "PRAGMA freelist_count");
  insert_alarm_ = std::make_unique<Statement>(
      *db,
      "INSERT INTO alarm_events (data_id, time, time_text, event, code, alarm_id, english, name,"
      " category, duration_s, ack_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  delete_old_alarms_ = std::make_unique<Statement>(
      *db,
      "DELETE FROM alarm_events WHERE id IN"
      " (SELECT id FROM alarm_events WHERE time < ?1 ORDER BY time LIMIT ?2)");
  db_ = std::move(db);
  remember_files();
}

void HistoryStore::remember_files() {
  db_id_ = identity_of(settings_.path);
  wal_id_ = identity_of(settings_.path + "-wal");
  shm_id_ = identity_of(settings_.path + "-shm");
}

void HistoryStore::close() {
  for (auto* statement : {&begin_, &insert_, &commit_, &delete_old_, &delete_oldest_, &page_count_,
                          &free_pages_, &insert_alarm_, &delete_old_alarms_}) {
    statement->reset();
  }
  db_.reset();
}

void HistoryStore::ready() {
  if (db_ && identity_of(settings_.path) != db_id_) let_go_of_replaced();
  if (!db_) {
    open();
    carry_from_previous();
  }
}

// The old file is written whole from its log, through the connection that
// still holds it wherever it went; its log and index beside the path are
// then removed, so that SQLite never plays them over the file now there.
void HistoryStore::let_go_of_replaced() {
  std::unique_ptr<Connection> old = std::move(db_);
  close();
  sqlite3_wal_checkpoint_v2(old->get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  const std::pair<const char*, std::optional<FileId>> logs[] = {{"-wal", wal_id_},
                                                                {"-shm", shm_id_}};
  for (const auto& [suffix, id] : logs) {
    const std::string path = settings_.path + suffix;
    std::error_code ignored;
    if (id && identity_of(path) == id) std::filesystem::remove(path, ignored);
  }
  replaced_by_new_ = !identity_of(settings_.path);
  // A file replaced twice before the records could move keeps the first.
  if (!previous_) previous_ = std::move(old);
}

void HistoryStore::carry_from_previous() {
  if (!previous_) return;
  std::vector<StoredRow> rows;
  std::int64_t beyond = 0;
  std::string unreadable;
  try {
    Statement devices(*previous_, "SELECT DISTINCT data_id FROM records");
    Statement newest(*db_, "SELECT count(*), max(time) FROM records WHERE data_id = ?1");
    Statement newer(*previous_,
                    "SELECT time, time_text, record FROM records WHERE data_id = ?1 AND time > ?2"
                    " ORDER BY time DESC, id DESC");
    while (devices.step()) {
      const std::int64_t data_id = devices.integer(0);
      newest.bind(1, data_id);
      newest.step();
      // A device the file now there never held is not this file's history.
      const bool held = newest.integer(0) > 0;
      const std::int64_t since = newest.integer(1);
      newest.reset();
      if (!held) continue;
      newer.bind(1, data_id);
      newer.bind(2, since);
      while (newer.step()) {
        if (rows.size() == options_.queue_records) {
          ++beyond;
          continue;
        }
        const unsigned char* bytes = newer.blob(2);
        rows.push_back({data_id, newer.integer(0), newer.text(1),
                        std::vector<unsigned char>(bytes, bytes + newer.bytes(2))});
      }
      newer.reset();
    }
  } catch (const std::runtime_error& e) {
    unreadable = e.what();
  }
  std::sort(rows.begin(), rows.end(),
            [](const StoredRow& a, const StoredRow& b) { return a.time < b.time; });
  begin_->step();
  begin_->reset();
  for (const StoredRow& row : rows) {
    insert_->bind(1, row.data_id);
    insert_->bind(2, row.time);
    insert_->bind(3, row.time_text);
    insert_->bind(4, row.record.data(), row.record.size());
    insert_->step();
    insert_->reset();
  }
  commit_->step();
  commit_->reset();
  previous_.reset();
  stored_ += static_cast<std::int64_t>(rows.size());
  lost_ += beyond;
  std::string line =
      "history " + settings_.path + ": the database file was removed or replaced; " +
      (replaced_by_new_ ? "storing into a new one" : "storing into the file now there, as it is");
  if (!rows.empty()) {
    line += "; " + records(static_cast<std::int64_t>(rows.size())) +
            " only the old file held are stored again";
  }
  if (beyond > 0) line += "; " + records(beyond) + " more only it held are lost";
  if (!unreadable.empty()) line += "; the old file's records could not be read: " + unreadable;
  options_.say(line);
}

void HistoryStore::set_aside(const std::string& reason) {
  if (db_ && sqlite3_get_autocommit(db_->get()) == 0) {
    sqlite3_exec(db_->get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  close();
  std::string aside =
      settings_.path + ".corrupt-" + local_time_text(options_.now(), "%Y%m%dT%H%M%S");
  for (int n = 2; std::filesystem::exists(aside) || std::filesystem::exists(aside + "-wal"); ++n) {
    aside = settings_.path + ".corrupt-" + local_time_text(options_.now(), "%Y%m%dT%H%M%S") + "-" +
            std::to_string(n);
  }
  std::error_code ignored;
  std::filesystem::rename(settings_.path, aside, ignored);
  if (std::filesystem::exists(settings_.path + "-wal", ignored)) {
    std::filesystem::rename(settings_.path + "-wal", aside + "-wal", ignored);
  }
  std::filesystem::remove(settings_.path + "-shm", ignored);
  options_.say("history " + settings_.path + ": the database is damaged (" + reason +
               "); moved aside as " + aside + " with its log; storing into a new one");
}

std::int64_t HistoryStore::size_now() {
  page_count_->step();
  const std::int64_t pages = page_count_->integer(0);
  page_count_->reset();
  free_pages_->step();
  const std::int64_t free = free_pages_->integer(0);
  free_pages_->reset();
  return (pages - free) * page_size_ + file_size(settings_.path + "-wal");
}

void HistoryStore::checkpoint() {
  log_dirty_ = false;
  if (db_)
    sqlite3_wal_checkpoint_v2(db_->get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void HistoryStore::add(unsigned data_id, const unsigned char* record, std::size_t length) {
  const std::int64_t arrived = clock_now();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++added_;
    if (length != record_size_) {
      ++lost_;
      ++settled_n_;
      if (!misfit_told_) misfit_length_ = length;
      wake = !misfit_told_;
    } else {
      if (count_ == slots_.size()) {
        head_ = (head_ + 1) % slots_.size();
        --count_;
        ++lost_;
        ++settled_n_;
        if (!loss_told_) loss_to_tell_ = wake = true;
      }
      const std::size_t at = (head_ + count_) % slots_.size();
      slots_[at] = {data_id, arrived};
      std::memcpy(bytes_.get() + at * record_size_, record, record_size_);
      ++count_;
      // A record joining others waits with them; the first is told only to a
      // writer asleep beyond the time it is due.
      wake = wake || (count_ == 1 && writer_wakes_ > next_commit_);
    }
  }
  if (wake) wake_.notify_all();
}

void HistoryStore::add_alarm(AlarmLogEntry entry) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++added_;
    if (alarms_.size() >= options_.queue_records) {
      alarms_.pop_front();
      ++lost_;
      ++settled_n_;
      if (!loss_told_) loss_to_tell_ = true;
    }
    alarms_.push_back(std::move(entry));
    wake = true;
  }
  if (wake) wake_.notify_all();
}

HistoryCounters HistoryStore::counters() const {
  HistoryCounters counters;
  counters.stored = stored_.load();
  counters.lost = lost_.load();
  counters.write_failures = write_failures_.load();
  counters.deleted = deleted_.load();
  std::lock_guard<std::mutex> lock(mutex_);
  counters.waiting =
      static_cast<std::int64_t>(count_ + batch_.size() + alarms_.size() + alarm_batch_.size());
  return counters;
}

bool HistoryStore::flush(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = added_;
  wake_.notify_all();
  return settled_.wait_for(lock, patience, [&] { return settled_n_ >= target; });
}

void HistoryStore::settle(std::size_t records) {
  settled_n_ += records;
  settled_.notify_all();
}

void HistoryStore::take_batch() {
  const std::size_t n = std::min(count_, options_.batch_records);
  batch_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (head_ + i) % slots_.size();
    batch_[i] = slots_[at];
    std::memcpy(batch_bytes_.get() + i * record_size_, bytes_.get() + at * record_size_,
                record_size_);
  }
  head_ = (head_ + n) % slots_.size();
  count_ -= n;
  alarm_batch_.assign(std::make_move_iterator(alarms_.begin()),
                      std::make_move_iterator(alarms_.end()));
  alarms_.clear();
}

void HistoryStore::put_back() {
  const std::size_t n = batch_.size();
  const std::size_t keep = std::min(n, slots_.size() - count_);
  const std::size_t dropped = n - keep;
  if (dropped > 0) {
    lost_ += static_cast<std::int64_t>(dropped);
    settle(dropped);
    if (!loss_told_) loss_to_tell_ = true;
  }
  head_ = (head_ + slots_.size() - keep) % slots_.size();
  for (std::size_t i = 0; i < keep; ++i) {
    const std::size_t at = (head_ + i) % slots_.size();
    slots_[at] = batch_[dropped + i];
    std::memcpy(bytes_.get() + at * record_size_, batch_bytes_.get() + (dropped + i) * record_size_,
                record_size_);
  }
  count_ += keep;
  batch_.clear();
  // Alarm events go back whole, in their order: they are few.
  alarms_.insert(alarms_.begin(), std::make_move_iterator(alarm_batch_.begin()),
                 std::make_move_iterator(alarm_batch_.end()));
  alarm_batch_.clear();
}

void HistoryStore::failed(const std::string& doing, const std::string& reason) {
  ++write_failures_;
  ++failures_in_row_;
  if (db_ && sqlite3_get_autocommit(db_->get()) == 0) {
    sqlite3_exec(db_->get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // A connection that met an I/O error is not trusted again: the next try
  // opens the file afresh, which is also how a removed file comes back.
  close();
  if (failing_) return;
  failing_ = true;
  options_.say("history " + settings_.path + ": " + doing + ": " + reason +
               "; the records wait and are tried again with the next batch");
}

bool HistoryStore::commit() {
  const std::string doing = "cannot store " + records(static_cast<std::int64_t>(batch_.size()));
  bool reached = false;  // the file was open and in place: its faults are its own
  for (int attempt = 0;; ++attempt) {
    try {
      ready();
      reached = true;
      try_commit();
      break;
    } catch (const SqliteError& e) {
      if (reached && attempt == 0 && is_damage(e.code())) {
        set_aside(e.what());
        continue;
      }
      failed(doing, e.what());
      return false;
    } catch (const std::runtime_error& e) {
      failed(doing, e.what());
      return false;
    }
  }
  stored_ += static_cast<std::int64_t>(batch_.size());
  if (failing_) {
    failing_ = false;
    options_.say("history " + settings_.path + ": storing again after " +
                 std::to_string(failures_in_row_) + " failed writes; " +
                 records(lost_.load() - lost_at_success_) + " lost meanwhile");
  }
  failures_in_row_ = 0;
  lost_at_success_ = lost_.load();
  return true;
}

void HistoryStore::try_commit() {
  begin_->step();
  begin_->reset();
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    const unsigned char* record = batch_bytes_.get() + i * record_size_;
    std::optional<RoundTime> time = clock_.time_of(record, record_size_);
    if (!time) {
      time = RoundTime{static_cast<std::time_t>(batch_[i].arrived),
                       local_time_text(batch_[i].arrived)};
    }
    insert_->bind(1, static_cast<std::int64_t>(batch_[i].data_id));
    insert_->bind(2, static_cast<std::int64_t>(time->seconds));
    insert_->bind(3, time->text);
    insert_->bind(4, record, record_size_);
    insert_->step();
    insert_->reset();
  }
  for (const AlarmLogEntry& alarm : alarm_batch_) {
    insert_alarm_->bind(1, static_cast<std::int64_t>(alarm.data_id));
    insert_alarm_->bind(2, alarm.time);
    insert_alarm_->bind(3, alarm.time_text);
    insert_alarm_->bind(4, alarm.event);
    insert_alarm_->bind(5, alarm.code);
    insert_alarm_->bind(6, alarm.alarm_id);
    insert_alarm_->bind(7, alarm.english);
    insert_alarm_->bind(8, alarm.name);
    insert_alarm_->bind(9, alarm.category);
    if (alarm.duration_s) insert_alarm_->bind(10, *alarm.duration_s);
    if (alarm.event == kAlarmAck) insert_alarm_->bind(11, alarm.ack_by);
    insert_alarm_->step();
    insert_alarm_->reset();
  }
  commit_->step();
  commit_->reset();
  log_dirty_ = true;
  // The log made by the first commit is the store's own.
  if (!wal_id_) remember_files();
  over_size_ = settings_.max_mb && size_now() > *settings_.max_mb * kMiB;
}

// One small delete: the records older than the age kept, else the oldest
// while the database and its log take more than the size given. True when
// more is to go.
bool HistoryStore::retention_step() {
  bool reached = false;
  try {
    ready();
    reached = true;
    const auto rows = static_cast<std::int64_t>(options_.retention_rows);
    if (settings_.keep_days > 0) {
      delete_old_->bind(1, options_.now() - settings_.keep_days * kSecondsPerDay);
      delete_old_->bind(2, rows);
      delete_old_->step();
      delete_old_->reset();
      const std::int64_t deleted = sqlite3_changes(db_->get());
      deleted_ += deleted;
      log_dirty_ = log_dirty_ || deleted > 0;
      delete_old_alarms_->bind(1, options_.now() - settings_.keep_days * kSecondsPerDay);
      delete_old_alarms_->bind(2, rows);
      delete_old_alarms_->step();
      delete_old_alarms_->reset();
      const std::int64_t alarms_deleted = sqlite3_changes(db_->get());
      log_dirty_ = log_dirty_ || alarms_deleted > 0;
      if (deleted == rows || alarms_deleted == rows) return true;
    }
    if (!settings_.max_mb) return false;
    const std::int64_t excess = size_now() - *settings_.max_mb * kMiB;
    if (excess <= 0) return false;
    // About what the excess holds, so that the log of one delete stays small.
    const auto per_record = static_cast<std::int64_t>(record_size_) + 64;
    delete_oldest_->bind(1, std::clamp<std::int64_t>(excess / per_record + 1, 1, rows));
    delete_oldest_->step();
    delete_oldest_->reset();
    const std::int64_t deleted = sqlite3_changes(db_->get());
    deleted_ += deleted;
    log_dirty_ = log_dirty_ || deleted > 0;
    // The log counts too: written into the database, it may be cut back.
    if (deleted == 0 || size_now() > *settings_.max_mb * kMiB) checkpoint();
    return deleted > 0;
  } catch (const SqliteError& e) {
    if (reached && is_damage(e.code())) {
      set_aside(e.what());
    } else {
      failed("cannot delete old records", e.what());
    }
    return false;
  } catch (const std::runtime_error& e) {
    failed("cannot delete old records", e.what());
    return false;
  }
}

void HistoryStore::run() {
  Clock::time_point next_retention = Clock::now();
  Clock::time_point last_write = Clock::now();
  bool more_retention = false;
  for (;;) {
    bool tell_loss = false;
    std::size_t misfit = 0;
    bool retention_now = false;
    bool checkpoint_now = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        const Clock::time_point now = Clock::now();
        tell_loss = loss_to_tell_;
        misfit = misfit_told_ ? 0 : misfit_length_;
        retention_now = more_retention || now >= next_retention;
        const bool waiting = count_ > 0 || !alarms_.empty();
        const bool records_due = waiting && (now >= next_commit_ || stopping_);
        const Clock::time_point idle_at = last_write + options_.idle_checkpoint;
        checkpoint_now = log_dirty_ && !waiting && now >= idle_at;
        if (stopping_ || records_due || retention_now || tell_loss || misfit != 0 || checkpoint_now)
          break;
        Clock::time_point until = next_retention;
        if (waiting) until = std::min(until, next_commit_);
        if (log_dirty_) until = std::min(until, idle_at);
        writer_wakes_ = until;
        wake_.wait_until(lock, until);
        writer_wakes_ = Clock::time_point::min();
      }
      if (stopping_ && count_ == 0 && alarms_.empty()) return;
      if (tell_loss) loss_to_tell_ = false, loss_told_ = true;
      if (misfit != 0) misfit_told_ = true;
      if ((count_ > 0 || !alarms_.empty()) && (Clock::now() >= next_commit_ || stopping_)) {
        take_batch();
      }
    }
    if (tell_loss) {
      options_.say("history " + settings_.path + ": the queue of " + std::to_string(slots_.size()) +
                   " records is full; the oldest waiting records are dropped and counted as lost");
    }
    if (misfit != 0) {
      options_.say("history " + settings_.path + ": a record of " + std::to_string(misfit) +
                   " bytes, not " + std::to_string(record_size_) + ", is not stored");
    }
    if (!batch_.empty() || !alarm_batch_.empty()) {
      const std::size_t n = batch_.size() + alarm_batch_.size();
      const bool ok = commit();
      std::lock_guard<std::mutex> lock(mutex_);
      if (ok) {
        batch_.clear();
        alarm_batch_.clear();
        settle(n);
        // Losses told again only after the queue has caught up.
        if (count_ == 0) loss_told_ = false;
      } else if (stopping_) {
        // No further try: what still waits is lost, and said.
        const std::size_t left = n + count_ + alarms_.size();
        lost_ += static_cast<std::int64_t>(left);
        batch_.clear();
        alarm_batch_.clear();
        alarms_.clear();
        count_ = 0;
        settle(left);
        options_.say("history " + settings_.path + ": " + records(static_cast<std::int64_t>(left)) +
                     " could not be stored before the end");
        return;
      } else {
        put_back();
      }
      // From the same moment, so that the idle log's checkpoint falls due with
      // the next batch rather than wake the writer on its own.
      last_write = Clock::now();
      next_commit_ = last_write + (ok ? options_.commit_gap : options_.retry_gap);
      if (!ok) continue;
      // Past the size given: retention at once, not at its next turn.
      more_retention = more_retention || over_size_;
      over_size_ = false;
    }
    if (checkpoint_now && !stopping_) checkpoint();
    if (retention_now && !stopping_) {
      more_retention = retention_step();
      next_retention = Clock::now() + options_.retention_every;
      last_write = Clock::now();
    }
  }
}
