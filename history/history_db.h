#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The site's history database: one table of records, each the device's data
// id, the record's own time (seconds since the epoch and its text) and the
// record's bytes as the device stored them, indexed by data id and time.
// The writer is HistoryStore (history/history_store.h); any number of
// readers may look at the same time, in WAL mode never holding it up.

class Connection;

struct StoredRecord {
  unsigned data_id;
  std::int64_t time;
  std::string time_text;
  std::vector<unsigned char> record;
};

// Opens read-only (WAL: never blocks the writer); throws std::runtime_error
// with the reason.
class HistoryReader {
 public:
  explicit HistoryReader(const std::string& path);
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // Records of data_id with from <= time <= to (seconds since the epoch, the record's own stamp),
  // in time order; stops when `each` returns false.
  void records(unsigned data_id, std::int64_t from, std::int64_t to,
               const std::function<bool(const StoredRecord&)>& each) const;
  // Each device with its record count and first and last time.
  struct DeviceSummary {
    unsigned data_id;
    std::int64_t count;
    std::int64_t first;
    std::int64_t last;
  };
  std::vector<DeviceSummary> devices() const;

 private:
  std::string path_;
  std::unique_ptr<Connection> db_;
};
