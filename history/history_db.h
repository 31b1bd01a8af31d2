#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"

// The site's history database: a table of records, each the device's data
// id, the record's own time (seconds since the epoch and its text) and the
// record's bytes as the device stored them, indexed by data id and time.
// Beside them, the alarm log: every alarm begin, end and acknowledgement as
// a row (AlarmLogEntry). The writer is HistoryStore (history/history_store.h); any number of
// readers may look at the same time, in WAL mode never holding it up.

class Connection;
class Statement;

// The alarm log's events, as its rows name them.
inline constexpr const char* kAlarmBegin = "begin";
inline constexpr const char* kAlarmEnd = "end";
inline constexpr const char* kAlarmAck = "ack";

// One row of the alarm log.
struct AlarmLogEntry {
  unsigned data_id = 0;
  std::int64_t time = 0;  // seconds since the epoch
  std::string time_text;  // local time, "YYYY-MM-DD HH:MM:SS"
  std::string event;      // kAlarmBegin, kAlarmEnd, kAlarmAck
  std::string code;
  std::string alarm_id;                    // from the device profile; "" where it has none
  std::string english;                     // from the device profile; "" where it has none
  std::string name;                        // as the device hands it
  std::string category;                    // as the device hands it
  std::optional<std::int64_t> duration_s;  // of an end whose begin the host knew
  std::string ack_by;                      // of an acknowledgement: the token's name
};
// The log's row of an event, as the history sink writes it.
AlarmLogEntry alarm_entry(const AlarmEvent& event);
AlarmLogEntry alarm_entry(const AlarmAckEvent& event);
// The current row of a select of the log's columns in their order.
AlarmLogEntry alarm_entry_of(Statement& row);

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

  // Alarm events of one device (or all) with from <= time <= to, in the
  // order they came; stops when `each` returns false.
  void alarm_events(std::optional<unsigned> data_id, std::int64_t from, std::int64_t to,
                    const std::function<bool(const AlarmLogEntry&)>& each) const;
  // The alarms the log has begun and not ended, with their acknowledgements,
  // each as of its device's last stored round.
  std::vector<KeptAlarm> active_alarms() const;

 private:
  bool alarm_log_ = false;  // the layout has one
  std::string path_;
  std::unique_ptr<Connection> db_;
};
