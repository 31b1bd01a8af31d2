#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "core/replay.h"
#include "vornhost/plugin_choice.h"

// The commands of the site's history database: `export`, `history` and
// `alarms`, and
// `replay --db`. Made before parsing; each asks the database only when it
// runs.
class HistoryCommands {
 public:
  // Adds `export` and `history` to `app`, and `--db` to `replay`, where it
  // stands for the HISTORY file.
  HistoryCommands(CLI::App& app, CLI::App& replay);

  CLI::App& export_command() const { return *export_; }

  // After parsing: the exit status of `export` or `history` when one was
  // asked. Throws std::invalid_argument for a time that is none (exit 2).
  std::optional<int> run() const;

  // `replay --db` was asked: the database.
  bool replay_from_db() const { return !replay_db_.empty(); }
  const std::string& replay_db() const { return replay_db_; }
  // The records replay decodes: the device's records within the range, one
  // after another. Throws std::runtime_error.
  std::string replay_records(unsigned data_id, const TimeRange& range) const;

 private:
  int run_export() const;
  int run_history() const;
  int run_alarms() const;

  CLI::App* export_ = nullptr;
  CLI::App* history_ = nullptr;
  CLI::App* alarms_ = nullptr;
  std::string replay_db_;

  PluginChoice plugin_;
  std::string type_ = "kr40", db_, from_, to_, csv_;
  unsigned data_id_ = 1;
  bool excel_ = false;
  bool ids_ = false;
  std::string history_db_;
  std::string alarms_db_, alarms_from_, alarms_to_, alarms_csv_;
  std::optional<unsigned> alarms_data_id_;
};
