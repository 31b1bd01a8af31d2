#include "history/history_sink.h"

#include <filesystem>

#include "core/config.h"
#include "history/sqlite.h"

namespace {

struct NumberMember {
  const char* name;
  long long min;
  long long max;
};
constexpr NumberMember kKeepDays = {"history_keep_days", 0, 36500};
constexpr NumberMember kMaxMb = {"history_max_mb", 1, 1 << 20};

std::optional<long long> read_number(const Json::Value& value, const NumberMember& member) {
  if (value.isNull()) return std::nullopt;
  if (!value.isInt64() || value.asInt64() < member.min || value.asInt64() > member.max) {
    throw ConfigError(std::string(member.name) + ": must be a whole number from " +
                      std::to_string(member.min) + " to " + std::to_string(member.max));
  }
  return value.asInt64();
}

}  // namespace

void HistorySink::on_round(const RoundEvent& event) {
  store_->add(event.device.data_id, event.record, event.length);
}

void HistorySink::on_alarm(const AlarmEvent& event) {
  store_->add_alarm(alarm_entry(event));
}

void HistorySink::on_alarm_ack(const AlarmAckEvent& event) {
  store_->add_alarm(alarm_entry(event));
}

HistorySettings parse_history_settings(const Json::Value& db, const Json::Value& keep_days,
                                       const Json::Value& max_mb, const std::string& base_dir,
                                       const std::string& default_db) {
  HistorySettings settings;
  std::string path = default_db.empty() ? "history.db" : default_db;
  if (!db.isNull()) {
    if (!db.isString() || db.asString().empty()) {
      throw ConfigError("history_db: must be a non-empty text, the database file");
    }
    path = db.asString();
  }
  const std::filesystem::path p(path);
  settings.path =
      p.is_absolute() || base_dir.empty() ? path : (std::filesystem::path(base_dir) / p).string();
  settings.keep_days =
      static_cast<int>(read_number(keep_days, kKeepDays).value_or(settings.keep_days));
  if (const auto mb = read_number(max_mb, kMaxMb)) settings.max_mb = *mb;
  return settings;
}

void HistorySink::read_counters(std::vector<CounterReading>& out) const {
  const HistoryCounters c = store_->counters();
  const auto number = [](std::int64_t value) { return static_cast<double>(value); };
  out.push_back({"history_records_stored_total", "Records committed to the history database.",
                 false, number(c.stored)});
  out.push_back({"history_records_lost_total",
                 "Records dropped from a full queue, or not whole records.", false,
                 number(c.lost)});
  out.push_back({"history_write_failures_total", "Batches the history database did not take.",
                 false, number(c.write_failures)});
  out.push_back({"history_records_deleted_total", "Records taken away by retention.", false,
                 number(c.deleted)});
  out.push_back(
      {"history_records_waiting", "Records in the writer's queue now.", true, number(c.waiting)});
}

SinkKind history_sink_kind(std::shared_ptr<SinkCounters> counters) {
  SinkKind kind;
  kind.section = "history_db";
  kind.always = true;
  kind.also = {kKeepDays.name, kMaxMb.name};
  kind.plan = [counters](const SinkContext& context) -> std::optional<SinkPlan> {
    const HistorySettings settings = parse_history_settings(
        context.section, context.also[kKeepDays.name], context.also[kMaxMb.name], context.base_dir);
    std::size_t record_size = 0;
    for (const DeviceRef& device : context.devices) {
      const DeviceTypeInfo* type = find_device_type(device.type);
      if (type == nullptr) continue;
      if (record_size != 0 && type->record_size != record_size) {
        throw ConfigError("history_db: holds records of one size; " + device.label + " has " +
                          std::to_string(type->record_size) + " bytes, not " +
                          std::to_string(record_size));
      }
      record_size = type->record_size;
    }
    if (record_size == 0) return std::nullopt;
    try {
      require_regular(settings.path, true);
    } catch (const std::runtime_error& e) {
      throw ConfigError("history " + settings.path + ": cannot open: " + e.what());
    }
    SinkPlan plan;
    plan.made_from = settings.path + "\n" + std::to_string(settings.keep_days) + "\n" +
                     (settings.max_mb ? std::to_string(*settings.max_mb) : "") + "\n" +
                     std::to_string(record_size);
    plan.open = [counters, settings, record_size](SiteView&) -> std::shared_ptr<EventSink> {
      try {
        auto store = std::make_unique<HistoryStore>(settings, record_size);
        // The store made or upgraded the file: its log is there to read.
        auto sink = std::make_shared<HistorySink>(std::move(store),
                                                  HistoryReader(settings.path).active_alarms());
        if (counters) counters->add(sink);
        return sink;
      } catch (const std::runtime_error& e) {
        throw ConfigError(e.what());
      }
    };
    return plan;
  };
  return kind;
}
