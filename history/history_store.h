#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/history_db.h"
#include "history/record_time.h"

class Connection;
class Statement;

// What the site's history keeps and where.
struct HistorySettings {
  HistorySettings() = default;
  HistorySettings(std::string file, int days = 90, std::optional<std::int64_t> mb = std::nullopt)
      : path(std::move(file)), keep_days(days), max_mb(mb) {}

  std::string path;                    // the database file
  int keep_days = 90;                  // 0: no limit by age
  std::optional<std::int64_t> max_mb;  // the database and its log together, in MiB
};

// The store's figures; all but `waiting` only grow.
struct HistoryCounters {
  std::int64_t stored = 0;  // records committed
  // Dropped from a full queue, not whole records, or held only by a replaced
  // file beyond what could be stored again.
  std::int64_t lost = 0;
  std::int64_t write_failures = 0;  // batches the database did not take
  std::int64_t deleted = 0;         // taken away by retention
  std::int64_t waiting = 0;         // in the queue now
};

// The writer of the history database. `add` copies a record into a bounded
// queue and returns; one thread of the store's own commits what waits, one
// transaction per batch, and deletes what retention no longer keeps in
// small steps between batches. A batch the database does not take (disk
// full, read-only, file gone) goes back to the queue and is tried again with
// the next one; a full queue drops its oldest records. A file replaced under
// the store is let go with its log, and the records only it held are stored
// again into the one now at the path; a damaged file is moved aside and a new
// one started.
class HistoryStore {
 public:
  struct Options {
    std::size_t queue_records = 8192;
    std::size_t batch_records = 1000;  // at most, per transaction
    // Between commits: a second's records of all devices go in one
    // transaction, and a record that joins a waiting batch costs the writer
    // no wake-up; a batch the database refused waits longer.
    std::chrono::milliseconds commit_gap{1000};
    std::chrono::milliseconds retry_gap{1000};
    // How long the writer waits for another program that holds the file (the
    // sqlite3 shell in a transaction) before the batch counts as failed.
    std::chrono::milliseconds busy_wait{2000};
    std::size_t retention_rows = 1000;  // at most, per delete
    std::chrono::seconds retention_every{60};
    // Without records for this long, the log is written into the database
    // and cut back to nothing.
    std::chrono::milliseconds idle_checkpoint{1000};
    std::function<std::int64_t()> now;            // seconds since the epoch; the clock by default
    std::function<void(const std::string&)> say;  // one line; standard error by default
  };

  // Opens the database (making it and its folder when missing), checks that
  // it is whole, says what it keeps and starts the writer. Throws
  // std::runtime_error with the reason.
  HistoryStore(HistorySettings settings, std::size_t record_size);
  HistoryStore(HistorySettings settings, std::size_t record_size, Options options);
  // Commits what still waits, then stops the writer.
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Any thread; never waits for the disk. `record` is the device's record as
  // it stored it; its time is its own stamp.
  void add(unsigned data_id, const unsigned char* record, std::size_t length);
  // Any thread; never waits for the disk. An alarm event for the alarm log,
  // committed with the records that wait beside it; counted with the records
  // in `lost` and by flush(). Retention takes it by age as it takes records.
  void add_alarm(AlarmLogEntry entry);

  HistoryCounters counters() const;
  const HistorySettings& settings() const { return settings_; }

  // Waits until every record added before the call is committed or lost;
  // false when `patience` runs out first.
  bool flush(std::chrono::milliseconds patience);

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    unsigned data_id;
    std::int64_t arrived;  // for a record whose stamp is no time
  };

  // The identity of a file: its device and inode.
  using FileId = std::pair<std::uint64_t, std::uint64_t>;

  void open(bool check_whole = false);
  void close();
  // Opens the database when it is not, first letting go of a file that was
  // replaced or removed under the store.
  void ready();
  void let_go_of_replaced();
  // Stores into the file now open the records of `previous_` newer than its
  // own newest of the same device.
  void carry_from_previous();
  // Moves a damaged database aside with its log.
  void set_aside(const std::string& reason);
  void remember_files();
  std::int64_t size_now();  // the database's pages in use and its log, in bytes
  void checkpoint();
  void run();
  // Takes up to a batch from the front of the queue; under the lock.
  void take_batch();
  // Puts the batch back at the front, as much as fits; under the lock.
  void put_back();
  bool commit();
  void try_commit();
  bool retention_step();
  void failed(const std::string& doing, const std::string& reason);
  void settle(std::size_t records);

  const HistorySettings settings_;
  const std::size_t record_size_;
  const Options options_;

  // The writer's own.
  std::unique_ptr<Connection> db_;
  std::unique_ptr<Statement> begin_, insert_, commit_, delete_old_, delete_oldest_, page_count_,
      free_pages_, insert_alarm_, delete_old_alarms_;
  std::int64_t page_size_ = 4096;
  std::optional<FileId> db_id_, wal_id_, shm_id_;
  std::unique_ptr<Connection> previous_;  // a replaced file, until its records are carried
  bool log_dirty_ = false;                // written since the last checkpoint
  bool replaced_by_new_ = false;          // the replaced file was removed, not replaced
  bool over_size_ = false;                // past the size given at the last commit
  std::vector<Slot> batch_;
  std::vector<AlarmLogEntry> alarm_batch_;
  std::unique_ptr<unsigned char[]> batch_bytes_;
  RecordClock clock_;
  bool failing_ = false;
  std::int64_t failures_in_row_ = 0;
  std::int64_t lost_at_success_ = 0;  // lost_ at the last commit

  // Under mutex_: a ring of queue_records slots.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::vector<Slot> slots_;
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::deque<AlarmLogEntry> alarms_;  // at most queue_records
  std::uint64_t added_ = 0;           // records handed to add, ever
  std::uint64_t settled_n_ = 0;       // of those, committed or lost
  bool loss_to_tell_ = false;
  bool loss_told_ = false;
  std::size_t misfit_length_ = 0;  // a record of another length, to tell once
  bool misfit_told_ = false;
  std::atomic<bool> stopping_{false};  // set under mutex_, also read by the writer between batches
  Clock::time_point next_commit_{};    // when the waiting records go in
  // When the writer, asleep, wakes next; the least there is while it is awake.
  Clock::time_point writer_wakes_ = Clock::time_point::min();

  std::atomic<std::int64_t> stored_{0}, lost_{0}, write_failures_{0}, deleted_{0};

  std::thread writer_;
};
