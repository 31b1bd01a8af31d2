#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "history/history_db.h"
#include "tests/e2e/process.h"
#include "tests/support/record_spans.h"
#include "tests/support/sim_process.h"

// The programs under test, as the build made them.
inline const std::vector<std::string> kVornhost = {VORNHOST_COMMAND};
inline const std::vector<std::string> kSim = {KR40_SIM_COMMAND};

// How many times `part` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

inline const std::string kPlugin = KR40_PLUGIN_PATH;

constexpr std::size_t kRecordSize = 368;
constexpr std::size_t kTimeStampAt = 361;

// A directory of the test's own, empty.
inline std::filesystem::path scratch_dir() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const auto dir = std::filesystem::path(::testing::TempDir()) / "e2e" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_json(const std::filesystem::path& path, const Json::Value& value) {
  std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), value);
}

// One device entry of a site configuration.
inline Json::Value device_entry(unsigned data_id, const std::string& link, int slave = 1) {
  Json::Value entry;
  entry["type"] = "kr40";
  entry["data_id"] = data_id;
  entry["link"] = link;
  entry["slave"] = slave;
  entry["interval_ms"] = 200;
  entry["timeout_ms"] = 300;
  return entry;
}

inline std::filesystem::path write_site(const std::filesystem::path& dir,
                                        const std::vector<Json::Value>& devices) {
  Json::Value site;
  site["plugin"] = kPlugin;
  for (const Json::Value& device : devices) site["devices"].append(device);
  const auto path = dir / "site.json";
  write_json(path, site);
  return path;
}

// The site's history database: beside its configuration, by default.
inline std::string history_db(const std::filesystem::path& dir) {
  return (dir / "history.db").string();
}

// The device's records in the site's history database, in time order; none
// before the database is made.
inline std::vector<std::string> stored_records(const std::filesystem::path& dir, unsigned data_id) {
  std::vector<std::string> records;
  try {
    HistoryReader(history_db(dir))
        .records(data_id, INT64_MIN, INT64_MAX, [&](const StoredRecord& record) {
          records.emplace_back(record.record.begin(), record.record.end());
          return true;
        });
  } catch (const std::runtime_error&) {
  }
  return records;
}

// Waits, within a bound, until the database holds `records` of the device's records.
inline bool wait_for_records(const std::filesystem::path& dir, unsigned data_id,
                             std::size_t records) {
  const auto deadline = std::chrono::steady_clock::now() + Process::kPatience;
  while (stored_records(dir, data_id).size() < records) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Bytes 4..360 of a record as the unit serves them now, asked of the
// simulator's console (`prefix` "slave N " for another unit than the first).
inline std::string served_record(SimProcess& sim, const std::string& prefix = "") {
  std::string record(kTimeStampAt, '\0');
  for (const RecordSpan& span : kRecordSpans) {
    for (int i = 0; i < span.count; ++i) {
      const std::string answer =
          sim.command(prefix + "get " + span.table + " " + std::to_string(span.start + i));
      const unsigned value = static_cast<unsigned>(std::stoul(answer));
      if (span.words) {
        record[span.offset + 2 * i] = static_cast<char>(value & 0xFF);
        record[span.offset + 2 * i + 1] = static_cast<char>(value >> 8);
      } else {
        record[span.offset + i] = static_cast<char>(value);
      }
    }
  }
  return record.substr(4);
}

// Gives every register of the record a value of its own, so that a value in
// the wrong place shows.
inline void mark_registers(SimProcess& sim, const std::string& prefix, unsigned base) {
  for (const RecordSpan& span : kRecordSpans) {
    if (!span.words) continue;
    for (int i = 0; i < span.count; ++i) {
      const int address = span.start + i;
      sim.command(prefix + "set " + span.table + " " + std::to_string(address) + " " +
                  std::to_string(base + static_cast<unsigned>(address)));
    }
  }
}

// The number before `label` in a counters line: "3 time-out" -> 3.
inline long counter(const std::string& text, const std::string& label) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("(\\d+) " + label))) return -1;
  return std::stol(match[1]);
}

// The data id and time stamp a record carries.
inline unsigned data_id_of(const std::string& record) {
  unsigned id = 0;
  for (int i = 3; i >= 0; --i) id = id << 8 | static_cast<unsigned char>(record[i]);
  return id;
}
inline unsigned year_of(const std::string& record) {
  return static_cast<unsigned char>(record[kTimeStampAt]) |
         static_cast<unsigned char>(record[kTimeStampAt + 1]) << 8;
}

// A TCP port on loopback that listens and is never accepted on: whether
// anybody connected shows in its backlog.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }
  bool was_connected() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};
