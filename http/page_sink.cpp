#include "http/page_sink.h"

#include <iostream>
#include <stdexcept>

#include "core/config.h"
#include "core/journal.h"
#include "history/history_db.h"
#include "history/history_sink.h"
#include "http/page_board.h"
#include "http/page_config.h"
#include "http/page_server.h"

namespace {

class PageSink final : public EventSink {
 public:
  PageSink(const PageConfig& config, SiteView& site, const std::vector<DeviceRef>& devices,
           DeviceProfiles profiles, RecordDecoder decode, RecordSource history,
           AlarmLogSource alarm_log)
      : board_(devices) {
    PageSources sources{site,
                        board_,
                        devices,
                        std::move(history),
                        std::move(decode),
                        {},
                        std::move(alarm_log),
                        std::move(profiles)};
    for (const DeviceRef& device : devices) {
      sources.numeric_keys.emplace(device.type, numeric_keys(sources.decode, device));
    }
    try {
      server_ = std::make_unique<PageServer>(config, std::move(sources));
    } catch (const std::runtime_error& e) {
      throw ConfigError(e.what());
    }
  }

  const PageServer& server() const { return *server_; }

  bool wants_values() const override { return true; }
  // Each stores under the board's lock and returns.
  void on_round(const RoundEvent& event) override { board_.store_round(event); }
  void on_state(const StateEvent& event) override { board_.store_state(event); }

 private:
  // What a trend may show: the members a blank record's document gives as
  // numbers, as the plug-in reads it.
  static std::vector<std::string> numeric_keys(const RecordDecoder& decode,
                                               const DeviceRef& device) {
    std::vector<std::string> keys;
    const DeviceTypeInfo* type = find_device_type(device.type);
    if (!decode || type == nullptr) return keys;
    const std::vector<unsigned char> blank(type->record_size, 0);
    const Json::Value snapshot = decode(device, blank.data(), blank.size());
    if (!snapshot.isObject()) return keys;
    for (const std::string& key : snapshot.getMemberNames()) {
      if (snapshot[key].isNumeric()) keys.push_back(key);
    }
    return keys;
  }

  PageBoard board_;  // before the server, which reads it
  std::unique_ptr<PageServer> server_;
};

// The history database, opened for each trend: the history sink makes the
// file, and a reader opened before it would fail; and trends asked at once
// each read on a connection of their own, none waiting for another's.
RecordSource database_records(const std::string& path) {
  return [path](unsigned data_id, std::time_t from, std::time_t to, const RecordVisitor& each) {
    const HistoryReader reader(path);
    reader.records(data_id, from, to, [&](const StoredRecord& stored) {
      return each(static_cast<std::time_t>(stored.time), stored.record.data(),
                  stored.record.size());
    });
  };
}

// The alarm log, read as the trends are.
AlarmLogSource database_alarms(const std::string& path) {
  return [path](unsigned data_id, std::time_t from, std::time_t to,
                const std::function<bool(const AlarmLogEntry&)>& each) {
    const HistoryReader reader(path);
    reader.alarm_events(data_id, from, to, each);
  };
}

}  // namespace

std::shared_ptr<EventSink> make_page_sink(const PageConfig& config, SiteView& site,
                                          const std::vector<DeviceRef>& devices,
                                          DeviceProfiles profiles, RecordDecoder decode,
                                          RecordSource history, AlarmLogSource alarm_log) {
  auto sink =
      std::make_shared<PageSink>(config, site, devices, std::move(profiles), std::move(decode),
                                 std::move(history), std::move(alarm_log));
  std::cerr << "vornhost: the page is on " << sink->server().url()
            << (config.commands ? " (commands on, with the token)" : " (read-only)") << std::endl;
  if (config.host != "127.0.0.1" && config.host != "localhost" && config.host != "::1") {
    log_line(Priority::warning, "vornhost: the page listens on " + config.host +
                                    ", not on loopback: other machines can reach it" +
                                    (config.commands ? ", and its token travels unencrypted" : ""));
  }
  return sink;
}

SinkKind page_sink_kind() {
  SinkKind kind;
  kind.section = "http";
  kind.always = false;
  kind.also = {"history_db"};
  kind.plan = [](const SinkContext& context) -> std::optional<SinkPlan> {
    if (context.section.isNull()) return std::nullopt;
    const PageConfig config = parse_page_config(context.section, context.base_dir);
    const Json::Value absent;
    const HistorySettings history =
        parse_history_settings(context.also["history_db"], absent, absent, context.base_dir);
    SinkPlan plan;
    plan.listens.push_back({"http.listen", config.host, config.port});
    plan.open = [config, history, devices = context.devices, profiles = context.profiles,
                 plugin = context.plugin](SiteView& site) {
      RecordDecoder decode = plugin ? plugin_decoder(*plugin) : RecordDecoder();
      return make_page_sink(config, site, devices, profiles, std::move(decode),
                            database_records(history.path), database_alarms(history.path));
    };
    return plan;
  };
  return kind;
}
