// The site's history database as vornhost keeps and reads it: run against
// kr40-sim, a disk that fills while running, and the queries of a field
// engineer.

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json/reader.h>
#include <sqlite3.h>

#include "history/history_store.h"
#include "history/sqlite.h"
#include "tests/e2e/e2e_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::unique_ptr<SimProcess> start_sim() {
  auto sim = std::make_unique<SimProcess>(
      kSim, std::vector<std::string>{"--listen", "tcp:127.0.0.1:0"}, true);
  sim->where();
  return sim;
}

// The number before `label` in the last counters line said.
long last_counter(const std::string& text, const std::string& label) {
  long found = -1;
  const std::regex number("(\\d+) " + label);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number);
       it != std::sregex_iterator(); ++it) {
    found = std::stol((*it)[1]);
  }
  return found;
}

// The stamp in a record's bytes 361..367, as text.
std::string stamp_text(const std::vector<unsigned char>& record) {
  const unsigned char* s = record.data() + kTimeStampAt;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", s[0] | s[1] << 8, s[2], s[3],
                s[4], s[5], s[6]);
  return text;
}

std::vector<StoredRecord> stored(const std::string& db, unsigned data_id) {
  std::vector<StoredRecord> records;
  HistoryReader(db).records(data_id, INT64_MIN, INT64_MAX, [&](const StoredRecord& record) {
    records.push_back(record);
    return true;
  });
  return records;
}

TEST(HistoryRun, StoresOneRecordPerCompletedRoundAsServedAndDatedByItsOwnStamp) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  mark_registers(*sim, "", 2000);
  const std::string served = served_record(*sim);
  const std::time_t started = std::time(nullptr);
  Process host(kVornhost, {"run", "--config", write_site(dir, {device_entry(5, sim->where())})});
  ASSERT_TRUE(wait_for_records(dir, 5, 5)) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  const std::time_t ended = std::time(nullptr);

  const std::vector<StoredRecord> records = stored(history_db(dir), 5);
  // Every completed round, the last ones committed before the end.
  EXPECT_EQ(static_cast<long>(records.size()), last_counter(host.err(), "completed")) << host.err();
  EXPECT_THAT(host.err(),
              HasSubstr("history " + history_db(dir) + ": keeps the records of the last 90 days"));
  std::int64_t previous = 0;
  for (const StoredRecord& record : records) {
    ASSERT_EQ(record.record.size(), kRecordSize);
    EXPECT_EQ(std::string(record.record.begin() + 4, record.record.begin() + kTimeStampAt), served);
    EXPECT_EQ(record.time_text, stamp_text(record.record));
    std::tm local{};
    const auto seconds = static_cast<std::time_t>(record.time);
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(record.time_text, text);
    EXPECT_GE(record.time, started - 1);
    EXPECT_LE(record.time, ended + 1);
    EXPECT_GE(record.time, previous);
    previous = record.time;
  }
}

TEST(HistoryRun, AConfigurationOfEarlierVersionsIsRefusedBeforeAnyPort) {
  const auto dir = scratch_dir();
  SilentListener unit;
  Json::Value entry = device_entry(5, "tcp:127.0.0.1:" + std::to_string(unit.port()));
  entry["history"] = "kr40-5.history";
  const Ran ran = run_to_end(kVornhost, {"run", "--config", write_site(dir, {entry})});
  EXPECT_EQ(ran.exit, 2);
  EXPECT_THAT(ran.err, HasSubstr("vornhost: devices[0].history: replaced by \"history_db\""));
  EXPECT_FALSE(unit.was_connected());
}

// A history database with garbage over every page but its first.
void damaged_database(const std::string& path) {
  {
    HistoryStore store({path, 0}, kRecordSize);
    const std::vector<unsigned char> record(kRecordSize, 7);
    for (int i = 0; i < 200; ++i) store.add(5, record.data(), record.size());
    ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  }
  const auto size = static_cast<std::streamoff>(std::filesystem::file_size(path));
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::string garbage(4096, 'Z');
  for (std::streamoff at = 4096; at < size; at += 4096) {
    file.seekp(at);
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
}

TEST(HistoryRun, ADatabaseThatCannotBeOpenedStopsTheStartBeforeAnyPort) {
  const auto dir = scratch_dir();
  SilentListener unit;
  std::filesystem::create_directories(dir / "history.db");
  ASSERT_EQ(mkfifo((dir / "fifo.db").c_str(), 0600), 0);
  damaged_database((dir / "damaged.db").string());
  const std::pair<const char*, const char*> cases[] = {
      {"history.db", "a directory"},
      {"fifo.db", "not a regular file"},
      {"damaged.db", "the database is damaged"},
  };
  for (const auto& [db, reason] : cases) {
    SCOPED_TRACE(db);
    const auto config =
        write_site(dir, {device_entry(5, "tcp:127.0.0.1:" + std::to_string(unit.port()))});
    Json::Value root;
    std::ifstream in(config);
    in >> root;
    root["history_db"] = db;
    write_json(config, root);
    const Ran ran = run_to_end(kVornhost, {"run", "--config", config.string()});
    EXPECT_EQ(ran.exit, 2);
    EXPECT_THAT(ran.err,
                HasSubstr("vornhost: history " + (dir / db).string() + ": cannot open: " + reason));
    EXPECT_FALSE(unit.was_connected());
  }
  // The damaged file is left where it is, and the message says what to do.
  const std::string damaged = (dir / "damaged.db").string();
  const std::string before = read_file(damaged);
  const Ran ran = run_to_end(kVornhost, {"run", "--config", (dir / "site.json").string()});
  EXPECT_EQ(ran.exit, 2);
  EXPECT_THAT(ran.err, HasSubstr("; move it aside (mv " + damaged + " " + damaged +
                                 ".damaged) and start again with a new one"));
  EXPECT_EQ(read_file(damaged), before);
}

// A small file system of the test's own, which it fills while the host
// runs: needs root, skipped without.
TEST(HistoryRun, KeepsPollingWhileTheDiskIsFullAndStoresAgainWhenSpaceReturns) {
  const auto dir = scratch_dir();
  const auto disk = dir / "disk";
  std::filesystem::create_directories(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk.string()};
  auto sim = start_sim();
  const auto config = write_site(dir, {device_entry(5, sim->where())});
  Json::Value root;
  std::ifstream(config) >> root;
  const std::string db = (disk / "history.db").string();
  root["history_db"] = db;
  write_json(config, root);
  Process host(kVornhost, {"run", "--config", config.string()});
  ASSERT_TRUE(host.wait_for_errors(
      [](const std::string& err) { return err.find("running 1 device") != std::string::npos; }));
  ASSERT_TRUE(host.wait_for_errors([&](const std::string&) { return stored(db, 5).size() >= 2; }));

  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size()) && filler.flush()) {
    }
  }
  ASSERT_TRUE(host.wait_for_errors([](const std::string& err) {
    return err.find(": cannot store ") != std::string::npos;
  })) << host.err();
  // Rounds go on while nothing can be stored.
  host.signal(SIGUSR1);
  ASSERT_TRUE(host.wait_for_errors([](const std::string& err) {
    return err.find("completed") != std::string::npos;
  })) << host.err();
  const long before = last_counter(host.err(), "completed");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  host.signal(SIGUSR1);
  ASSERT_TRUE(host.wait_for_errors([&](const std::string& err) {
    return last_counter(err, "completed") >= before + 3;
  })) << host.err();

  std::filesystem::remove(disk / "filler");
  ASSERT_TRUE(host.wait_for_errors([](const std::string& err) {
    return err.find(": storing again after ") != std::string::npos;
  })) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  // Said once each, and nothing lost: the rounds of the full disk waited.
  const std::string& err = host.err();
  EXPECT_EQ(err.find(": cannot store "), err.rfind(": cannot store ")) << err;
  EXPECT_THAT(err, HasSubstr("; 0 records lost meanwhile"));
  EXPECT_EQ(static_cast<long>(stored(db, 5).size()), last_counter(err, "completed")) << err;
  Connection check(db, SQLITE_OPEN_READONLY);
  Statement integrity(check, "PRAGMA integrity_check");
  ASSERT_TRUE(integrity.step());
  EXPECT_EQ(integrity.text(0), "ok");
}

// Queries of a database the test fills itself: device 5 stamped every 30 s
// from 2026-12-18 10:00:00 (UTC), each with its own return-air temperature.
class HistoryQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    HistoryStore::Options options;
    options.say = [](const std::string&) {};
    HistoryStore store({db, 0}, kRecordSize, options);
    for (unsigned i = 0; i < 10; ++i) {
      std::vector<unsigned char> record(kRecordSize, 0);
      record[0] = 5;
      record[8] = static_cast<unsigned char>(200 + i);  // input register 3: 20.0 + i / 10
      record[157] = i % 3 == 0;                         // fire
      const unsigned char stamp[7] = {0xEA,
                                      0x07,
                                      12,
                                      18,
                                      10,
                                      static_cast<unsigned char>(i / 2),
                                      static_cast<unsigned char>(i % 2 * 30)};
      std::copy(std::begin(stamp), std::end(stamp), record.begin() + kTimeStampAt);
      store.add(5, record.data(), record.size());
    }
    std::vector<unsigned char> other(kRecordSize, 0);
    other[0] = 6;
    store.add(6, other.data(), other.size());
    ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  }

  const std::filesystem::path dir = scratch_dir();
  const std::string db = history_db(dir);
};

TEST_F(HistoryQueries, ReplayDecodesExactlyTheRecordsOfTheRange) {
  const std::string out = (dir / "out.jsonl").string();
  const Ran ran =
      run_to_end(kVornhost, {"replay", "--plugin", kPlugin, "--db", db, "--data-id", "5", "--from",
                             "2026-12-18 10:01:00", "--to", "2026-12-18 10:02:30", "--out", out});
  ASSERT_EQ(ran.exit, 0) << ran.err;
  std::istringstream lines(read_file(out));
  std::vector<double> temperatures;
  for (std::string line; std::getline(lines, line);) {
    Json::Value round;
    std::istringstream(line) >> round;
    temperatures.push_back(round["snapshot"]["回风温度当前值"].asDouble());
  }
  ASSERT_EQ(temperatures.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(temperatures[i], 20.2 + 0.1 * i, 1e-4);
}

TEST_F(HistoryQueries, ExportWritesARowPerRecordOfTheRangeForASpreadsheet) {
  const std::string csv = (dir / "unit5.csv").string();
  const Ran ran =
      run_to_end(kVornhost, {"export", "--plugin", kPlugin, "--db", db, "--data-id", "5", "--from",
                             "2026-12-18 10:03", "--csv", csv, "--excel"});
  ASSERT_EQ(ran.exit, 0) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr(csv + ": 4 records of device 5"));
  const std::string text = read_file(csv);
  ASSERT_THAT(text, StartsWith("\xEF\xBB\xBFtime,"));
  std::vector<std::string> rows;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    rows.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(rows.size(), 5u);
  const char* const times[] = {"2026-12-18 10:03:00", "2026-12-18 10:03:30", "2026-12-18 10:04:00",
                               "2026-12-18 10:04:30"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_THAT(rows[i + 1], StartsWith(std::string(times[i]) + ","));
    EXPECT_THAT(rows[i + 1], HasSubstr(",关机,"));
    EXPECT_EQ(rows[i + 1].substr(rows[i + 1].rfind(',') + 1), (i + 6) % 3 == 0 ? "火警故障" : "");
  }
  EXPECT_THAT(rows[0], HasSubstr(",回风温度当前值,"));
  EXPECT_FALSE(std::filesystem::exists(csv + ".part-0"));
  // A day of records would bring the plug-in's lines by the thousand.
  EXPECT_THAT(ran.err, Not(HasSubstr("rvSize is 126")));
}

TEST_F(HistoryQueries, ExportWritesToStandardOutputForADash) {
  const Ran ran = run_to_end(
      kVornhost, {"export", "--plugin", kPlugin, "--db", db, "--data-id", "5", "--csv", "-"});
  ASSERT_EQ(ran.exit, 0) << ran.err;
  EXPECT_THAT(ran.out, StartsWith("time,"));
  EXPECT_EQ(occurrences(ran.out, "\r\n"), 1u + 10u) << ran.out;
  EXPECT_THAT(ran.err, HasSubstr("standard output: 10 records of device 5"));
  EXPECT_FALSE(std::filesystem::exists("-"));
}

TEST_F(HistoryQueries, ExportNeverWritesOverTheDatabase) {
  const std::string before = read_file(db);
  const Ran ran = run_to_end(
      kVornhost, {"export", "--plugin", kPlugin, "--db", db, "--data-id", "5", "--csv", db});
  EXPECT_EQ(ran.exit, 1);
  EXPECT_THAT(ran.err, HasSubstr("is the database " + db + " itself; nothing was written"));
  EXPECT_EQ(read_file(db), before);
}

TEST_F(HistoryQueries, HistoryListsEachDeviceWithItsRecordsAndTimes) {
  const Ran ran = run_to_end(kVornhost, {"history", "--db", db});
  ASSERT_EQ(ran.exit, 0) << ran.err;
  std::istringstream lines(ran.out);
  std::string header, five, six;
  std::getline(lines, header);
  std::getline(lines, five);
  std::getline(lines, six);
  EXPECT_THAT(header, StartsWith("data_id"));
  EXPECT_EQ(std::regex_replace(five, std::regex(" +"), " "),
            "5 10 2026-12-18 10:00:00 2026-12-18 10:04:30");
  EXPECT_THAT(six, StartsWith("6 "));
}

TEST_F(HistoryQueries, WrongAsksAreNamed) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* message;
  };
  const Case cases[] = {
      {{"history", "--db", (dir / "none.db").string()}, 1, "none.db: No such file or directory"},
      {{"alarms", "--db", (dir / "none.db").string()}, 1, "none.db: No such file or directory"},
      {{"alarms", "--db", db, "--from", "yesterday"},
       2,
       "--from: \"yesterday\" is not a local time"},
      {{"alarms", "--db", db, "--csv", db}, 1, "itself; nothing was written"},
      {{"replay", "--plugin", kPlugin, "--db", db, "--from", "yesterday", "--out", "x"},
       2,
       "--from: \"yesterday\" is not a local time"},
      {{"export", "--plugin", kPlugin, "--db", db, "--data-id", "5", "--from", "2026-12-19", "--to",
        "2026-12-18", "--csv", (dir / "x.csv").string()},
       2,
       "--to 2026-12-18 is before --from 2026-12-19"},
      {{"replay", "--plugin", kPlugin, "--db", db, (dir / "file").string(), "--out", "x"},
       2,
       "excludes"},
      {{"export", "--plugin", kPlugin, "--db", db, "--data-id", "7", "--csv",
        (dir / "x.csv").string()},
       1,
       "holds no records of device 7; it holds devices 5 and 6; nothing was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    const Ran ran = run_to_end(kVornhost, c.args);
    EXPECT_EQ(ran.exit, c.exit) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.message));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "x.csv"));
}

}  // namespace
