#include "vornhost/history_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "history/history_db.h"
#include "history/history_export.h"
#include "history/record_time.h"
#include "vornhost/plugin.h"

namespace {

using Limits = std::numeric_limits<std::int64_t>;

// --from and --to as the database keeps time; a missing bound is open.
std::pair<std::int64_t, std::int64_t> time_range(const std::string& from, const std::string& to) {
  const std::int64_t start = from.empty() ? Limits::min() : parse_local_time(from, false);
  const std::int64_t end = to.empty() ? Limits::max() : parse_local_time(to, true);
  if (start > end) throw std::invalid_argument("--from " + from + " is after --to " + to);
  return {start, end};
}

std::string option_text(const CLI::Option* option) {
  return option != nullptr && option->count() > 0 ? option->as<std::string>() : std::string();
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
    if (!out.flush())
      throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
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

}  // namespace

HistoryCommands::HistoryCommands(CLI::App& app, CLI::App& replay) {
  export_ = app.add_subcommand(
      "export", "a device's stored records as CSV: time, values, power state, active alarms");
  export_->add_option("--plugin", plugin_, "the device plug-in (a shared object)")->required();
  export_->add_option("--type", type_, "the device type")->capture_default_str();
  export_->add_option("--db", db_, "the history database")->required();
  export_->add_option("--data-id", data_id_, "the device's data id")->required();
  export_->add_option("--from", from_, "first time taken in (local, YYYY-MM-DD[ HH:MM[:SS]])");
  export_->add_option("--to", to_, "last time taken in (local; a date alone: its whole day)");
  export_->add_option("--csv", csv_, "the CSV file to write")->required();
  export_->add_flag("--excel", excel_, "start with a byte-order mark, for spreadsheet programs");

  history_ = app.add_subcommand("history",
                                "each device in a history database: records, first and last time");
  history_->add_option("--db", history_db_, "the history database")->required();

  CLI::Option* db = replay.add_option(
      "--db", replay_db_, "decode the device's (--data-id) records of a history database");
  replay_from_ = replay.get_option_no_throw("--from");
  if (replay_from_ == nullptr) {
    replay_from_ =
        replay.add_option("--from", "first time taken in (local, YYYY-MM-DD[ HH:MM[:SS]])");
  }
  replay_to_ = replay.get_option_no_throw("--to");
  if (replay_to_ == nullptr) {
    replay_to_ =
        replay.add_option("--to", "last time taken in (local; a date alone: its whole day)");
  }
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
  if (*export_) return export_command();
  if (*history_) return history_command();
  return std::nullopt;
}

std::string HistoryCommands::replay_records(unsigned data_id) const {
  const auto [from, to] = time_range(option_text(replay_from_), option_text(replay_to_));
  std::string records;
  HistoryReader(replay_db_).records(data_id, from, to, [&](const StoredRecord& record) {
    records.append(reinterpret_cast<const char*>(record.record.data()), record.record.size());
    return true;
  });
  return records;
}

int HistoryCommands::export_command() const {
  ExportRequest request;
  request.type = type_;
  request.data_id = data_id_;
  std::tie(request.from, request.to) = time_range(from_, to_);
  request.excel = excel_;
  try {
    const HistoryReader reader(db_);
    const Plugin plugin(plugin_);
    std::size_t rows = 0;
    write_whole(csv_, db_,
                [&](std::ostream& out) { rows = export_csv(plugin, reader, request, out); });
    std::cerr << "vornhost: " << csv_ << ": " << rows << " records of device " << data_id_
              << std::endl;
  } catch (const std::runtime_error& e) {
    std::cerr << "vornhost: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

int HistoryCommands::history_command() const {
  try {
    const HistoryReader reader(history_db_);
    const auto devices = reader.devices();
    std::printf("%-10s %10s  %-19s  %s\n", "data_id", "records", "first", "last");
    for (const HistoryReader::DeviceSummary& device : devices) {
      std::printf("%-10u %10lld  %-19s  %s\n", device.data_id,
                  static_cast<long long>(device.count), local_time_text(device.first).c_str(),
                  local_time_text(device.last).c_str());
    }
    std::fflush(stdout);
  } catch (const std::runtime_error& e) {
    std::cerr << "vornhost: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
