#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/history_db.h"
#include "history/history_store.h"

constexpr std::size_t kRecordSize = 368;
constexpr std::size_t kStampAt = 361;

// A local time as the unit stamps it.
struct Stamp {
  unsigned year, month, day, hour, minute, second;
};

// A record of `data_id` stamped `stamp`, its other bytes a pattern of `seed`
// so that one record is never taken for another.
inline std::vector<unsigned char> make_record(unsigned data_id, const Stamp& stamp,
                                              unsigned seed = 0) {
  std::vector<unsigned char> record(kRecordSize);
  for (int i = 0; i < 4; ++i) record[i] = static_cast<unsigned char>(data_id >> (8 * i));
  for (std::size_t i = 4; i < kStampAt; ++i) {
    record[i] = static_cast<unsigned char>(seed * 31 + i * 7 + (seed >> 8));
  }
  const unsigned char stamp_bytes[7] = {
      static_cast<unsigned char>(stamp.year & 0xFF), static_cast<unsigned char>(stamp.year >> 8),
      static_cast<unsigned char>(stamp.month),       static_cast<unsigned char>(stamp.day),
      static_cast<unsigned char>(stamp.hour),        static_cast<unsigned char>(stamp.minute),
      static_cast<unsigned char>(stamp.second)};
  std::copy(std::begin(stamp_bytes), std::end(stamp_bytes), record.begin() + kStampAt);
  return record;
}

// The stamp `seconds` after 2026-12-18 10:00:00 (UTC, the tests' zone).
inline Stamp stamp_after(std::int64_t seconds) {
  const std::time_t time = 1797588000 + seconds;  // 2026-12-18 10:00:00 UTC
  std::tm fields{};
  gmtime_r(&time, &fields);
  return {static_cast<unsigned>(fields.tm_year + 1900), static_cast<unsigned>(fields.tm_mon + 1),
          static_cast<unsigned>(fields.tm_mday),        static_cast<unsigned>(fields.tm_hour),
          static_cast<unsigned>(fields.tm_min),         static_cast<unsigned>(fields.tm_sec)};
}
constexpr std::int64_t kBase = 1797588000;

// Every stored record of a device, in the reader's order.
inline std::vector<StoredRecord> all_records(const std::string& path, unsigned data_id,
                                             std::int64_t from = INT64_MIN,
                                             std::int64_t to = INT64_MAX) {
  std::vector<StoredRecord> out;
  HistoryReader(path).records(data_id, from, to, [&](const StoredRecord& record) {
    out.push_back(record);
    return true;
  });
  return out;
}

// A folder of the test's own, and the tests' time zone: UTC, so that the
// stamps' seconds are known numbers.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }

  // Options of a quick store whose lines the test keeps.
  HistoryStore::Options quick() {
    HistoryStore::Options options;
    options.commit_gap = std::chrono::milliseconds(5);
    options.retry_gap = std::chrono::milliseconds(20);
    options.busy_wait = std::chrono::milliseconds(50);
    options.say = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(said_mutex);
      said.push_back(line);
    };
    return options;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(said_mutex);
    return said;
  }
  // How many lines said so far hold `text`.
  int told(const std::string& text) {
    int n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "history" /
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string db = (dir / "history.db").string();
  std::mutex said_mutex;
  std::vector<std::string> said;
};

inline void add(HistoryStore& store, unsigned data_id, const std::vector<unsigned char>& record) {
  store.add(data_id, record.data(), record.size());
}
