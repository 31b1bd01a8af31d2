#include "vornhost/history_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <tuple>

#include "core/journal.h"
#include "core/plugin.h"
#include "history/history_db.h"
#include "history/history_export.h"
#include "history/record_time.h"
#include "vornhost/output.h"

namespace {

// --from and --to of export, taken as replay takes them.
TimeRange time_range(const std::string& from, const std::string& to) {
  const auto parse = [](const char* option, const std::string& text, bool end) {
    try {
      return parse_local_time(text, end);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string(option) + ": " + e.what());
    }
  };
  TimeRange range;
  if (!from.empty()) range.from = parse("--from", from, false);
  if (!to.empty()) range.to = parse("--to", to, true);
  if (range.from && range.to && range.to->key() < range.from->key()) {
    throw std::invalid_argument("--to " + to + " is before --from " + from);
  }
  return range;
}

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b {};
  return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes `path` whole or not at all: into a new file beside it, renamed over
// it once complete. Never the database itself, nor anything but a regular
// file. Throws std::runtime_error.
template <typename Write>
void write_whole(const std::string& path, const std::string& db, Write write) {
  struct stat target {};
  if (stat(path.c_str(), &target) == 0) {
    if (!S_ISREG(target.st_mode)) throw std::runtime_error(path + ": not a regular file");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (same_file(target, db + suffix)) {
        throw std::runtime_error(path + " is the database " + db + suffix +
                                 " itself; nothing was written");
      }
    }
  }
  const std::string temporary = path + ".part-" + std::to_string(getpid());
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
  try {
    write(out);
    if (!out.flush()) {
      throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
    }
  } catch (...) {
    out.close();
    std::remove(temporary.c_str());
    throw;
  }
  out.close();
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot write " + path + ": " + reason);
  }
}

// The results' descriptor as a stream, for a CSV written to standard output.
class ResultsBuffer final : public std::streambuf {
 public:
  ResultsBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
  ~ResultsBuffer() override { sync(); }

 protected:
  int_type overflow(int_type ch) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) sputc(traits_type::to_char_type(ch));
    return traits_type::not_eof(ch);
  }
  int sync() override {
    const std::string_view held(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_, buffer_ + sizeof buffer_);
    return write_result(held) ? 0 : -1;
  }

 private:
  char buffer_[1 << 16];
};

// The devices a database holds, for a message: "devices 1, 5 and 7".
std::string held_ids(const std::vector<HistoryReader::DeviceSummary>& devices) {
  if (devices.empty()) return "no device";
  std::string ids = devices.size() == 1 ? "device " : "devices ";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    ids += (i == 0                    ? ""
            : i + 1 == devices.size() ? " and "
                                      : ", ") +
           std::to_string(devices[i].data_id);
  }
  return ids;
}

}  // namespace

HistoryCommands::HistoryCommands(CLI::App& app, CLI::App& replay) {
  export_ = app.add_subcommand(
      "export", "a device's stored records as CSV: time, values, power state, active alarms");
  add_plugin_options(*export_, plugin_);
  export_->add_option("--type", type_, "the device type")->capture_default_str();
  export_->add_option("--db", db_, "the history database")->required();
  export_->add_option("--data-id", data_id_, "the device's data id")->required();
  export_->add_option("--from", from_,
                      "only records from this local time on: YYYY-MM-DD[ HH:MM[:SS]]");
  export_->add_option("--to", to_, "only records up to this local time: YYYY-MM-DD[ HH:MM[:SS]]");
  export_->add_option("--csv", csv_, "the CSV file to write, - for standard output")->required();
  export_->add_flag("--excel", excel_, "start with a byte-order mark, for spreadsheet programs");
  export_->add_flag("--ids", ids_,
                    "columns under the device profile's ids, as the MQTT values message has them");

  history_ = app.add_subcommand("history",
                                "each device in a history database: records, first and last time");
  history_->add_option("--db", history_db_, "the history database")->required();

  alarms_ = app.add_subcommand(
      "alarms", "the alarm log of a history database: each begin, end and acknowledgement");
  alarms_->add_option("--db", alarms_db_, "the history database")->required();
  alarms_->add_option("--data-id", alarms_data_id_, "only this device's alarms");
  alarms_->add_option("--from", alarms_from_,
                      "only events from this local time on: YYYY-MM-DD[ HH:MM[:SS]]");
  alarms_->add_option("--to", alarms_to_,
                      "only events up to this local time: YYYY-MM-DD[ HH:MM[:SS]]");
  alarms_->add_option("--csv", alarms_csv_, "write them as CSV to this file instead");

  CLI::Option* db = replay.add_option(
      "--db", replay_db_, "decode the device's (--data-id) records of a history database");
  // Either a file of records or the database.
  if (CLI::Option* file = replay.get_option_no_throw("history")) {
    file->required(false);
    file->excludes(db);
    CLI::Option_group* input = replay.add_option_group("input");
    input->add_option(file);
    input->add_option(db);
    input->require_option(1);
  }
}

std::optional<int> HistoryCommands::run() const {
  if (*export_) return run_export();
  if (*history_) return run_history();
  if (*alarms_) return run_alarms();
  return std::nullopt;
}

std::string HistoryCommands::replay_records(unsigned data_id, const TimeRange& range) const {
  const auto [from, to] = range_seconds(range);
  std::string records;
  HistoryReader(replay_db_).records(data_id, from, to, [&](const StoredRecord& record) {
    records.append(reinterpret_cast<const char*>(record.record.data()), record.record.size());
    return true;
  });
  return records;
}

int HistoryCommands::run_export() const {
  ExportRequest request;
  request.type = type_;
  request.data_id = data_id_;
  std::tie(request.from, request.to) = range_seconds(time_range(from_, to_));
  request.excel = excel_;
  try {
    const HistoryReader reader(db_);
    const auto devices = reader.devices();
    if (std::none_of(devices.begin(), devices.end(),
                     [&](const auto& device) { return device.data_id == data_id_; })) {
      throw std::runtime_error(db_ + " holds no records of device " + std::to_string(data_id_) +
                               "; it holds " + held_ids(devices) + "; nothing was written");
    }
    const std::string plugin_path = plugin_.path(type_);
    const Plugin plugin(plugin_path);
    std::optional<DeviceProfile> profile;
    if (ids_) profile = read_device_profile(profile_path(plugin_path, type_));
    request.ids = profile ? &*profile : nullptr;
    std::size_t rows = 0;
    const bool to_stdout = csv_ == "-";
    if (to_stdout) {
      ResultsBuffer buffer;
      std::ostream out(&buffer);
      rows = export_csv(plugin, reader, request, out);
      if (!out.flush()) {
        throw std::runtime_error(std::string("cannot write standard output: ") +
                                 std::strerror(errno));
      }
    } else {
      write_whole(csv_, db_,
                  [&](std::ostream& out) { rows = export_csv(plugin, reader, request, out); });
    }
    std::cerr << "vornhost: " << (to_stdout ? "standard output" : csv_) << ": " << rows
              << " records of device " << data_id_ << std::endl;
  } catch (const std::runtime_error& e) {
    log_line(Priority::error, "vornhost: " + std::string(e.what()));
    return 1;
  }
  return 0;
}

int HistoryCommands::run_history() const {
  try {
    const HistoryReader reader(history_db_);
    std::string table = "data_id       records  first                last\n";
    for (const HistoryReader::DeviceSummary& device : reader.devices()) {
      char line[128];
      std::snprintf(line, sizeof line, "%-10u %10lld  %-19s  %s\n", device.data_id,
                    static_cast<long long>(device.count), local_time_text(device.first).c_str(),
                    local_time_text(device.last).c_str());
      table += line;
    }
    if (!write_result(table)) {
      log_line(Priority::error,
               "vornhost: cannot write standard output: " + std::string(std::strerror(errno)));
      return 1;
    }
  } catch (const std::runtime_error& e) {
    log_line(Priority::error, "vornhost: " + std::string(e.what()));
    return 1;
  }
  return 0;
}

int HistoryCommands::run_alarms() const {
  const auto [from, to] = range_seconds(time_range(alarms_from_, alarms_to_));
  try {
    const HistoryReader reader(alarms_db_);
    std::vector<AlarmLogEntry> events;
    reader.alarm_events(alarms_data_id_, from, to, [&](const AlarmLogEntry& entry) {
      events.push_back(entry);
      return true;
    });
    const auto duration = [](const AlarmLogEntry& e) {
      return e.duration_s ? std::to_string(*e.duration_s) : std::string();
    };
    if (!alarms_csv_.empty()) {
      write_whole(alarms_csv_, alarms_db_, [&](std::ostream& out) {
        out << "time,data_id,event,code,id,english,name,category,duration_s,by\r\n";
        for (const AlarmLogEntry& e : events) {
          const std::string fields[] = {e.time_text, std::to_string(e.data_id),
                                        e.event,     e.code,
                                        e.alarm_id,  e.english,
                                        e.name,      e.category,
                                        duration(e), e.ack_by};
          for (std::size_t i = 0; i < std::size(fields); ++i) {
            out << (i ? "," : "") << csv_field(fields[i]);
          }
          out << "\r\n";
        }
      });
      std::cerr << "vornhost: " << alarms_csv_ << ": " << events.size() << " alarm events"
                << std::endl;
      return 0;
    }
    std::string table;
    for (const AlarmLogEntry& e : events) {
      table +=
          e.time_text + "  device " + std::to_string(e.data_id) + "  " + e.event + "  " + e.code;
      if (!e.alarm_id.empty()) table += "  " + e.alarm_id + "  " + e.english;
      table += "  " + e.name + "  " + e.category;
      if (e.duration_s) table += "  after " + duration(e) + " s";
      if (!e.ack_by.empty()) table += "  by " + e.ack_by;
      table += "\n";
    }
    if (!write_result(table)) {
      std::cerr << "vornhost: cannot write standard output: " << std::strerror(errno) << std::endl;
      return 1;
    }
    // An empty list says so, rather than print nothing.
    if (events.empty()) std::cerr << "vornhost: no alarm events in that range" << std::endl;
  } catch (const std::runtime_error& e) {
    std::cerr << "vornhost: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
