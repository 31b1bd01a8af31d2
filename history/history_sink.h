#pragma once

#include <memory>
#include <string>

#include <json/value.h>

#include "core/events.h"
#include "core/install_paths.h"
#include "core/sink_counters.h"
#include "history/history_store.h"

// The site's history as one of the run's sinks: each completed round's
// record and each alarm event go to the store's queue, on the bus's thread,
// without waiting. It tells the core which alarms the log holds active from
// the last run (`kept`, read when the database was opened).
class HistorySink final : public EventSink, public CounterSource {
 public:
  explicit HistorySink(std::unique_ptr<HistoryStore> store, std::vector<KeptAlarm> kept = {})
      : store_(std::move(store)), kept_(std::move(kept)) {}

  void on_round(const RoundEvent& event) override;
  void on_alarm(const AlarmEvent& event) override;
  void on_alarm_ack(const AlarmAckEvent& event) override;
  std::vector<KeptAlarm> kept_alarms() const override { return kept_; }

  // For the metrics: records stored, lost, failed writes.
  HistoryCounters counters() const { return store_->counters(); }
  void read_counters(std::vector<CounterReading>& out) const override;
  HistoryStore& store() { return *store_; }

 private:
  std::unique_ptr<HistoryStore> store_;
  std::vector<KeptAlarm> kept_;
};

// The configuration's members, as written (null when absent): `history_db`
// (the file, from the configuration's folder; by default `default_db`, or
// "history.db" there when that is empty), `history_keep_days` (0 to 36500, 90
// by default; 0 keeps every age) and `history_max_mb` (1 to 1048576, no limit
// by default). Throws ConfigError naming the member.
HistorySettings parse_history_settings(const Json::Value& db, const Json::Value& keep_days,
                                       const Json::Value& max_mb, const std::string& base_dir,
                                       const std::string& default_db = install_paths().history_db);

// The sink's row in the program's table: section "history_db", always made,
// also taking "history_keep_days" and "history_max_mb". The plan refuses a
// path that is there and no file; the database is opened (made when missing)
// by the plan's `open`. The store's counters join `counters` when given.
SinkKind history_sink_kind(std::shared_ptr<SinkCounters> counters = nullptr);
