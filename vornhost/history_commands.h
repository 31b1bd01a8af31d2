#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

// The commands of the site's history database: `export` and `history`, and
// `replay --db` with its time range. Made before parsing; each asks the
// database only when it runs.
class HistoryCommands {
 public:
  // Adds `export` and `history` to `app`, and `--db` (with `--from` and
  // `--to`, unless `replay` has them already) to `replay`, whose HISTORY
  // file it then stands for.
  HistoryCommands(CLI::App& app, CLI::App& replay);

  // After parsing: the exit status of `export` or `history` when one was
  // asked. Throws std::invalid_argument for a time that is none (exit 2).
  std::optional<int> run() const;

  // `replay --db` was asked.
  bool replay_from_db() const { return !replay_db_.empty(); }
  // The records replay decodes: the device's records within the range, one
  // after another. Throws std::runtime_error (std::invalid_argument for a
  // time that is none).
  std::string replay_records(unsigned data_id) const;

 private:
  int export_command() const;
  int history_command() const;

  CLI::App* export_ = nullptr;
  CLI::App* history_ = nullptr;
  CLI::Option* replay_from_ = nullptr;
  CLI::Option* replay_to_ = nullptr;
  std::string replay_db_;

  std::string plugin_, type_ = "kr40", db_, from_, to_, csv_;
  unsigned data_id_ = 1;
  bool excel_ = false;
  std::string history_db_;
};
