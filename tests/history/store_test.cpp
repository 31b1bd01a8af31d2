#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "history/history_store.h"
#include "history/sqlite.h"
#include "tests/history/history_fixture.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr auto kPatience = std::chrono::seconds(10);

// Waits, within a bound, for `done` to hold.
template <typename Condition>
bool eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::int64_t> times_of(const std::vector<StoredRecord>& records) {
  std::vector<std::int64_t> times;
  for (const StoredRecord& record : records) times.push_back(record.time - kBase);
  return times;
}

std::string integrity(const std::string& path) {
  Connection db(path, SQLITE_OPEN_READONLY);
  Statement check(db, "PRAGMA integrity_check");
  return check.step() ? check.text(0) : "";
}

using Store = HistoryTest;

TEST_F(Store, KeepsEachRecordAsStoredUnderItsOwnTime) {
  std::vector<std::vector<unsigned char>> sent;
  {
    HistoryStore store({db}, kRecordSize, quick());
    // Two devices, interleaved, one arriving out of order.
    for (unsigned i = 0; i < 10; ++i) {
      for (unsigned device : {3u, 7u}) {
        sent.push_back(make_record(device, stamp_after(i * 5 + device), device * 100 + i));
        add(store, device, sent.back());
      }
    }
    const auto late = make_record(3, stamp_after(1), 999);
    add(store, 3, late);
    ASSERT_TRUE(store.flush(kPatience));
    EXPECT_EQ(store.counters().stored, 21);
    EXPECT_EQ(store.counters().lost, 0);
  }
  const auto records = all_records(db, 3);
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(records[0].time, kBase + 1);
  EXPECT_EQ(records[0].time_text, "2026-12-18 10:00:01");
  EXPECT_EQ(records[0].record, make_record(3, stamp_after(1), 999));
  for (unsigned i = 0; i < 10; ++i) {
    EXPECT_EQ(records[i + 1].data_id, 3u);
    EXPECT_EQ(records[i + 1].time, kBase + i * 5 + 3);
    EXPECT_EQ(records[i + 1].record, sent[2 * i]);
  }
  EXPECT_EQ(all_records(db, 7).back().time_text, "2026-12-18 10:00:52");
  const auto devices = HistoryReader(db).devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].data_id, 3u);
  EXPECT_EQ(devices[0].count, 11);
  EXPECT_EQ(devices[0].first, kBase + 1);
  EXPECT_EQ(devices[0].last, kBase + 48);
  EXPECT_EQ(devices[1].data_id, 7u);
  EXPECT_EQ(devices[1].count, 10);
  EXPECT_EQ(integrity(db), "ok");
}

TEST_F(Store, ReadsExactlyTheRecordsOfATimeRange) {
  {
    HistoryStore store({db}, kRecordSize, quick());
    for (int i = 0; i < 10; ++i) add(store, 4, make_record(4, stamp_after(i * 10), i));
    add(store, 5, make_record(5, stamp_after(20), 50));
    ASSERT_TRUE(store.flush(kPatience));
  }
  struct Case {
    std::int64_t from, to;
    std::vector<std::int64_t> times;
  };
  const Case cases[] = {
      {kBase + 20, kBase + 40, {20, 30, 40}},  // both ends taken in
      {kBase + 21, kBase + 39, {30}},         {kBase + 90, kBase + 1000, {90}},
      {kBase + 91, kBase + 1000, {}},         {INT64_MIN, kBase, {0}},
      {kBase + 50, kBase + 40, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    EXPECT_THAT(times_of(all_records(db, 4, c.from, c.to)), ElementsAreArray(c.times));
  }
  // The reader stops when asked to.
  int seen = 0;
  HistoryReader(db).records(4, INT64_MIN, INT64_MAX,
                            [&](const StoredRecord&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
}

TEST_F(Store, DatesARecordWithoutAStampByItsArrival) {
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  {
    HistoryStore store({db}, kRecordSize, quick());
    std::vector<unsigned char> unstamped(kRecordSize, 0);
    add(store, 1, unstamped);
    ASSERT_TRUE(store.flush(kPatience));
  }
  const auto records = all_records(db, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GE(records[0].time, before);
  EXPECT_LE(records[0].time, before + 5);
  EXPECT_EQ(records[0].time_text.size(), 19u);
}

TEST_F(Store, RefusesRecordsOfAnotherLengthSayingSoOnce) {
  HistoryStore store({db}, kRecordSize, quick());
  const std::vector<unsigned char> short_record(100, 1);
  for (int i = 0; i < 3; ++i) add(store, 1, short_record);
  add(store, 1, make_record(1, stamp_after(0)));
  ASSERT_TRUE(store.flush(kPatience));
  EXPECT_EQ(store.counters().lost, 3);
  EXPECT_EQ(store.counters().stored, 1);
  EXPECT_TRUE(eventually([&] { return told("a record of 100 bytes, not 368") == 1; }));
}

// Nobody flushes: a record that finds the writer asleep (just started; after
// a commit, its log's checkpoint an hour away; idle, the log cut back) is
// committed within its gap, not when the writer next looks at retention.
TEST_F(Store, CommitsARecordThatFindsTheWriterAsleepWithinItsGap) {
  for (const auto idle_checkpoint : {std::chrono::hours(1), std::chrono::hours(0)}) {
    SCOPED_TRACE(idle_checkpoint.count());
    std::filesystem::remove_all(dir);
    HistoryStore::Options options = quick();
    options.retention_every = std::chrono::hours(1);
    options.idle_checkpoint = idle_checkpoint;
    HistoryStore store({db, 0}, kRecordSize, options);
    add(store, 1, make_record(1, stamp_after(0), 0));
    ASSERT_TRUE(eventually([&] { return store.counters().stored == 1; }));
    if (idle_checkpoint == std::chrono::hours(0)) {
      ASSERT_TRUE(eventually([&] {
        std::error_code missing;
        return std::filesystem::file_size(db + "-wal", missing) == 0;
      }));
    }
    add(store, 1, make_record(1, stamp_after(1), 1));
    ASSERT_TRUE(eventually([&] { return store.counters().stored == 2; }));
  }
}

// Another program holds the database in a transaction: the writer cannot
// commit, the queue fills and drops its oldest, and once the file is free the
// newest records are stored without anybody's help.
TEST_F(Store, DropsTheOldestWhileTheDatabaseIsHeldAndResumesAfter) {
  HistoryStore::Options options = quick();
  options.queue_records = 10;
  options.batch_records = 4;
  HistoryStore store({db, 0}, kRecordSize, options);  // no retention to meet the lock first
  Connection holder(db, SQLITE_OPEN_READWRITE);
  sqlite3_busy_timeout(holder.get(), 5000);
  holder.exec("BEGIN IMMEDIATE");
  std::vector<std::vector<unsigned char>> sent;
  for (unsigned i = 0; i < 25; ++i) {
    sent.push_back(make_record(2, stamp_after(i), i));
    add(store, 2, sent.back());
  }
  ASSERT_TRUE(eventually([&] {
    const auto c = store.counters();
    return c.lost == 15 && c.write_failures >= 3;
  })) << store.counters().lost;
  EXPECT_EQ(store.counters().waiting, 10);
  holder.exec("ROLLBACK");
  ASSERT_TRUE(store.flush(kPatience));
  EXPECT_EQ(store.counters().stored, 10);
  const auto records = all_records(db, 2);
  ASSERT_EQ(records.size(), 10u);
  for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(records[i].record, sent[15 + i]);
  EXPECT_EQ(told("records is full; the oldest waiting records are dropped"), 1);
  EXPECT_EQ(told("cannot store"), 1);
  EXPECT_THAT(told("database is locked"), 1);
  EXPECT_TRUE(eventually([&] { return told("storing again after") == 1; }));
  EXPECT_THAT(lines().back(), HasSubstr("15 records lost meanwhile"));
}

TEST_F(Store, MakesANewFileWhenTheDatabaseIsRemovedWhileRunning) {
  HistoryStore store({db}, kRecordSize, quick());
  add(store, 1, make_record(1, stamp_after(0), 1));
  ASSERT_TRUE(store.flush(kPatience));
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
  add(store, 1, make_record(1, stamp_after(1), 2));
  add(store, 1, make_record(1, stamp_after(2), 3));
  ASSERT_TRUE(store.flush(kPatience));
  EXPECT_THAT(times_of(all_records(db, 1)), ElementsAreArray({1, 2}));
  EXPECT_EQ(told("removed or replaced; storing into a new one"), 1);
  // Letting go of the old file is no failed write: nothing was lost to it.
  EXPECT_EQ(store.counters().write_failures, 0);
  EXPECT_EQ(store.counters().lost, 0);
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A copy of the live database as the sqlite3 shell's .backup makes it.
void back_up(const std::string& from, const std::string& to) {
  Connection source(from, SQLITE_OPEN_READONLY);
  Connection target(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  sqlite3_backup_finish(backup);
}

// A backup taken while the store writes, given a table of its own, then moved
// over the live file: the backup is used as it is, the old file's log is
// never played over it, and the records only the old file took since the
// backup are stored again, said once.
TEST_F(Store, TakesABackupMovedOverTheLiveFileAsItIs) {
  HistoryStore store({db, 0}, kRecordSize, quick());
  unsigned seed = 0;
  for (; seed < 100; ++seed)
    add(store, 1 + seed % 2, make_record(1 + seed % 2, stamp_after(seed), seed));
  ASSERT_TRUE(store.flush(kPatience));
  const std::string backup = (dir / "bk.db").string();
  back_up(db, backup);
  {
    Connection notes(backup, SQLITE_OPEN_READWRITE);
    notes.exec("CREATE TABLE notes (line TEXT); INSERT INTO notes VALUES ('filter changed')");
  }
  for (; seed < 150; ++seed)
    add(store, 1 + seed % 2, make_record(1 + seed % 2, stamp_after(seed), seed));
  ASSERT_TRUE(store.flush(kPatience));
  ASSERT_TRUE(std::filesystem::exists(db + "-wal"));
  std::filesystem::rename(backup, db);
  for (; seed < 160; ++seed)
    add(store, 1 + seed % 2, make_record(1 + seed % 2, stamp_after(seed), seed));
  ASSERT_TRUE(store.flush(kPatience));

  std::vector<std::int64_t> expected;
  for (unsigned device : {1u, 2u}) {
    expected.clear();
    for (std::int64_t i = device - 1; i < 160; i += 2) expected.push_back(i);
    EXPECT_EQ(times_of(all_records(db, device)), expected) << "device " << device;
  }
  {
    Connection check(db, SQLITE_OPEN_READONLY);
    Statement line(check, "SELECT line FROM notes");
    ASSERT_TRUE(line.step());
    EXPECT_EQ(line.text(0), "filter changed");
  }
  EXPECT_EQ(integrity(db), "ok");
  EXPECT_EQ(told("removed or replaced; storing into the file now there, as it is; 50 records "
                 "only the old file held are stored again"),
            1);
  EXPECT_EQ(told("removed or replaced"), 1);
  const auto c = store.counters();
  EXPECT_EQ(c.stored, 210);  // 160 added, 50 of them twice
  EXPECT_EQ(c.lost, 0);
}

// A file of something else moved in is refused and left as it was while the
// records wait; a history database moved in after takes them.
TEST_F(Store, RefusesAForeignFileMovedInAndKeepsTheRecordsWaiting) {
  HistoryStore store({db, 0}, kRecordSize, quick());
  add(store, 1, make_record(1, stamp_after(0), 0));
  ASSERT_TRUE(store.flush(kPatience));
  const std::string foreign = (dir / "notes.db").string();
  {
    Connection notes(foreign, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    notes.exec("CREATE TABLE notes (line TEXT)");
  }
  const std::string foreign_bytes = bytes_of(foreign);
  std::filesystem::rename(foreign, db);
  for (unsigned i = 1; i <= 3; ++i) add(store, 1, make_record(1, stamp_after(i), i));
  ASSERT_TRUE(eventually([&] { return told("holds tables of something else") == 1; }));
  EXPECT_EQ(store.counters().waiting, 3);
  EXPECT_EQ(bytes_of(db), foreign_bytes);
  const std::string other = (dir / "other.db").string();
  {
    HistoryStore maker({other, 0}, kRecordSize, quick());
    add(maker, 1, make_record(1, stamp_after(-10), 99));
    ASSERT_TRUE(maker.flush(kPatience));
  }
  std::filesystem::rename(other, db);
  ASSERT_TRUE(store.flush(kPatience));
  // The new file's own record, the one the old file held after it, and the
  // three that waited.
  EXPECT_THAT(times_of(all_records(db, 1)), ElementsAreArray({-10, 0, 1, 2, 3}));
  EXPECT_EQ(store.counters().lost, 0);
  EXPECT_EQ(told("holds tables of something else"), 1);
}

// Writes garbage over every page of the database but its first.
void damage(const std::string& path) {
  {
    Connection db(path, SQLITE_OPEN_READWRITE);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const auto size = static_cast<std::streamoff>(std::filesystem::file_size(path));
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::string garbage(4096, '\x5a');
  for (std::streamoff at = 4096; at < size; at += 4096) {
    file.seekp(at);
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
}

TEST_F(Store, RefusesADamagedDatabaseAtStartSayingWhatToDo) {
  {
    HistoryStore store({db, 0}, kRecordSize, quick());
    for (unsigned i = 0; i < 200; ++i) add(store, 1, make_record(1, stamp_after(i), i));
    ASSERT_TRUE(store.flush(kPatience));
  }
  damage(db);
  try {
    HistoryStore store({db, 0}, kRecordSize, quick());
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("history " + db + ": cannot open: the database is damaged"));
    EXPECT_THAT(e.what(), HasSubstr("move it aside (mv " + db + " " + db + ".damaged)"));
  }
}

// Damage found while writing: the file goes aside with its log, a new one
// takes the records that waited and every one after; nothing is lost.
TEST_F(Store, MovesADatabaseDamagedWhileRunningAsideAndStoresIntoANewOne) {
  HistoryStore::Options options = quick();
  options.now = [] { return kBase; };
  HistoryStore store({db, 0}, kRecordSize, options);
  for (unsigned i = 0; i < 200; ++i) add(store, 1, make_record(1, stamp_after(i), i));
  ASSERT_TRUE(store.flush(kPatience));
  damage(db);
  {
    // Another writer's commit: the store reads the pages afresh.
    Connection other(db, SQLITE_OPEN_READWRITE);
    other.exec("PRAGMA user_version = 1");
  }
  for (unsigned i = 200; i < 210; ++i) add(store, 1, make_record(1, stamp_after(i), i));
  ASSERT_TRUE(store.flush(kPatience));
  std::vector<std::int64_t> expected;
  for (std::int64_t i = 200; i < 210; ++i) expected.push_back(i);
  EXPECT_EQ(times_of(all_records(db, 1)), expected);
  const std::string aside = db + ".corrupt-20261218T100000";
  EXPECT_TRUE(std::filesystem::exists(aside));
  EXPECT_EQ(told("the database is damaged"), 1);
  EXPECT_EQ(told("moved aside as " + aside + " with its log; storing into a new one"), 1);
  EXPECT_EQ(store.counters().lost, 0);
  EXPECT_EQ(integrity(db), "ok");
}

// The size given holds the database and its log together, at 100 records a
// second, with retention at its usual minute: it runs as the limit is crossed.
TEST_F(Store, StaysWithinItsSizeWithTheLogCounted) {
  constexpr std::int64_t kLimit = 1024 * 1024;
  HistoryStore store({db, 0, 1}, kRecordSize, quick());
  std::int64_t largest = 0;
  unsigned seed = 0;
  for (int second = 0; second < 80; ++second) {
    for (int i = 0; i < 100; ++i, ++seed) add(store, 1, make_record(1, stamp_after(seed), seed));
    ASSERT_TRUE(store.flush(kPatience));
    std::error_code missing;
    const auto wal = std::filesystem::file_size(db + "-wal", missing);
    largest = std::max<std::int64_t>(
        largest, static_cast<std::int64_t>(std::filesystem::file_size(db) + (missing ? 0 : wal)));
  }
  EXPECT_LT(largest, kLimit * 3 / 2);
  const auto kept = all_records(db, 1);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().time - kBase, seed - 1);
  EXPECT_GT(kept.size(), 1000u);  // the limit is used, not emptied
  EXPECT_GT(store.counters().deleted, 0);
  // Idle, the log is cut back to nothing.
  EXPECT_TRUE(eventually([&] {
    std::error_code missing;
    return std::filesystem::file_size(db + "-wal", missing) == 0;
  }));
}

// Stops where the database cannot be opened, before anything else starts;
// never waits on a FIFO.
TEST_F(Store, RefusesAFileItCannotUseAtStart) {
  const auto path = [&](const char* name) { return (dir / name).string(); };
  std::filesystem::create_directories(dir / "folder");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::ofstream(path("text")) << "not a database, but notes of the site\n";
  std::ofstream(path("plain"));
  {
    Connection other(path("other.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    other.exec("CREATE TABLE notes (line TEXT)");
  }
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {path("folder"), "a directory"},
      {path("fifo"), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {path("text"), "file is not a database"},
      {path("plain") + "/history.db", "Not a directory"},
      {path("other.db"), "holds tables of something else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      HistoryStore store({c.path}, kRecordSize, quick());
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("history " + c.path + ": cannot open: "));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
  EXPECT_EQ(std::filesystem::status(path("fifo")).type(), std::filesystem::file_type::fifo);
}

TEST_F(Store, ReaderRefusesWhatIsNoHistoryDatabase) {
  {
    Connection other((dir / "other.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    other.exec("CREATE TABLE notes (line TEXT)");
  }
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {(dir / "missing.db").string(), "No such file or directory"},
      {(dir / "other.db").string(), "not a history database"},
      {(dir / "fifo").string(), "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      HistoryReader reader(c.path);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.path + ": " + c.reason));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

// Each device's records with stamps of these ages (seconds before "now").
std::vector<std::int64_t> fill(const std::string& path, std::int64_t now,
                               const std::vector<std::int64_t>& ages,
                               HistoryStore::Options options) {
  HistoryStore store({path, 0}, kRecordSize, options);
  unsigned seed = 0;
  for (unsigned device : {1u, 2u}) {
    for (std::int64_t age : ages) {
      add(store, device, make_record(device, stamp_after(now - kBase - age), seed++));
    }
  }
  EXPECT_TRUE(store.flush(kPatience));
  return ages;
}

TEST_F(Store, RetentionDeletesWhatIsOlderThanItsDaysAndNothingNewer) {
  constexpr std::int64_t kDay = 86400;
  const std::int64_t now = kBase + 100 * kDay;
  fill(db, now, {91 * kDay, 90 * kDay + 1, 90 * kDay, 90 * kDay - 1, kDay, 0, -kDay}, quick());
  HistoryStore::Options options = quick();
  options.now = [=] { return now; };
  options.retention_rows = 1;  // a step per record: many small deletes
  HistoryStore store({db, 90}, kRecordSize, options);
  ASSERT_TRUE(eventually([&] { return store.counters().deleted == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(store.counters().deleted, 4);
  for (unsigned device : {1u, 2u}) {
    std::vector<std::int64_t> ages;
    for (const StoredRecord& record : all_records(db, device)) ages.push_back(now - record.time);
    EXPECT_EQ(ages, (std::vector<std::int64_t>{90 * kDay, 90 * kDay - 1, kDay, 0, -kDay}));
  }
  EXPECT_EQ(told("keeps the records of the last 90 days"), 1);
}

std::int64_t used_bytes(const std::string& path) {
  Connection db(path, SQLITE_OPEN_READONLY);
  return (db.integer("PRAGMA page_count") - db.integer("PRAGMA freelist_count")) *
         db.integer("PRAGMA page_size");
}

TEST_F(Store, RetentionKeepsTheNewestWithinTheSizeGiven) {
  constexpr int kRecords = 6000;  // about 3 MB
  {
    HistoryStore store({db, 0}, kRecordSize, quick());
    for (int i = 0; i < kRecords; ++i)
      add(store, 1 + i % 3, make_record(1 + i % 3, stamp_after(i), i));
    ASSERT_TRUE(store.flush(kPatience));
  }
  ASSERT_GT(used_bytes(db), 2 * 1024 * 1024);
  HistoryStore::Options options = quick();
  options.retention_rows = 200;
  HistoryStore store({db, 0, 1}, kRecordSize, options);
  ASSERT_TRUE(eventually([&] { return used_bytes(db) <= 1024 * 1024; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::int64_t deleted = store.counters().deleted;
  // The oldest went, and no more than a step beyond what the size asked.
  std::int64_t kept = 0;
  for (unsigned device : {1u, 2u, 3u}) {
    for (const StoredRecord& record : all_records(db, device)) {
      EXPECT_GE(record.time - kBase, deleted);
      ++kept;
    }
  }
  EXPECT_EQ(kept + deleted, kRecords);
  EXPECT_GT(used_bytes(db), 1024 * 1024 - 200 * 600);
  EXPECT_EQ(told("keeps every record, whatever its age, in at most 1 MB"), 1);
}

// A small file system of the test's own, which it fills: needs root, skipped
// without.
class FullDisk : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    std::filesystem::create_directories(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(disk.c_str(), MNT_DETACH);
  }
  // Takes every block left.
  void fill_up() {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size()) && filler.flush()) {
    }
  }
  const std::filesystem::path disk = dir / "disk";
  bool mounted = false;
};

TEST_F(FullDisk, KeepsRecordsWaitingUntilSpaceReturns) {
  const std::string path = (disk / "history.db").string();
  HistoryStore store({path}, kRecordSize, quick());
  unsigned seed = 0;
  for (; seed < 5; ++seed) add(store, 1, make_record(1, stamp_after(seed), seed));
  ASSERT_TRUE(store.flush(kPatience));
  fill_up();
  // Records keep coming while the disk is full.
  ASSERT_TRUE(eventually([&] {
    add(store, 1, make_record(1, stamp_after(seed), seed));
    ++seed;
    return store.counters().write_failures >= 3;
  }));
  EXPECT_EQ(told("cannot store"), 1);
  EXPECT_EQ(told("full"), 1) << lines().back();
  std::filesystem::remove(disk / "filler");
  ASSERT_TRUE(store.flush(kPatience));
  const auto c = store.counters();
  EXPECT_EQ(c.stored, seed);
  EXPECT_EQ(c.lost, 0);
  EXPECT_EQ(all_records(path, 1).size(), seed);
  EXPECT_EQ(integrity(path), "ok");
  EXPECT_TRUE(eventually([&] { return told("storing again after") == 1; }));
}

}  // namespace
