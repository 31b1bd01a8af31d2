#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/config.h"
#include "core/control_command.h"
#include "core/journal.h"
#include "core/replay.h"
#include "core/settings_report.h"
#include "core/sink_counters.h"
#include "history/history_sink.h"
#include "http/page_sink.h"
#include "mqtt/mqtt_sink.h"
#include "vornhost/commands.h"
#include "vornhost/history_commands.h"
#include "vornhost/output.h"
#include "vornhost/plugin_choice.h"
#ifdef VORNHOST_WITH_METRICS
#include "metrics/metrics_sink.h"
#endif

namespace {

constexpr int kBadUsage = 2;
const char* const kCommands[] = {"run",    "check",  "snapshot", "control",
                                 "replay", "export", "history",  "alarms"};

// The sinks `run` offers, each set up by its section of the configuration;
// they share one board of their own counters, which the metrics show. The
// history comes first: the page reads what it stores.
std::vector<SinkKind> run_sinks() {
  const auto counters = std::make_shared<SinkCounters>();
  std::vector<SinkKind> kinds{history_sink_kind(counters), mqtt_sink_kind(counters)};
#ifdef VORNHOST_WITH_METRICS
  kinds.push_back(metrics_sink_kind(counters));
#endif
  kinds.push_back(page_sink_kind());
  return kinds;
}

// The one device of the commissioning commands, as options; only those given
// go into the device entry, which is checked like one of a configuration.
struct DeviceOptions {
  PluginChoice plugin;
  std::string link;
  std::string type = "kr40";
  int slave = 1;
  std::string settings;
  long long data_id = 1;
  int address_offset = 0;
  int baud = 0;
  std::string parity;
  int data_bits = 8;
  int stop_bits = 1;
  int timeout_ms = 1000;
  std::vector<std::pair<std::string, CLI::Option*>> given;  // entry key, option
};

template <typename T>
void add(CLI::App& command, DeviceOptions& options, const std::string& key, const std::string& name,
         T& value, const std::string& help) {
  options.given.emplace_back(key, command.add_option(name, value, help)->capture_default_str());
}

void add_device_options(CLI::App& command, DeviceOptions& o) {
  add_plugin_options(command, o.plugin);
  add(command, o, "link", "--link", o.link, "rtu:DEVICE or tcp:HOST:PORT");
  o.given.back().second->required();
  add(command, o, "type", "--type", o.type, "the device type");
  add(command, o, "slave", "--slave", o.slave, "the unit's slave address");
  add(command, o, "settings", "--settings", o.settings,
      "the device's settings document (JSON file)");
  add(command, o, "data_id", "--data-id", o.data_id, "the device's data id");
  add(command, o, "address_offset", "--address-offset", o.address_offset,
      "added to every start address on the wire (-1, 0 or 1)");
  add(command, o, "serial.baud", "--baud", o.baud, "serial line speed (default: the device's)");
  add(command, o, "serial.parity", "--parity", o.parity, "serial parity N, E or O");
  add(command, o, "serial.data_bits", "--data-bits", o.data_bits, "serial data bits");
  add(command, o, "serial.stop_bits", "--stop-bits", o.stop_bits, "serial stop bits");
  add(command, o, "timeout_ms", "--timeout-ms", o.timeout_ms, "response time-out in milliseconds");
}

// "serial.data_bits" -> "--data-bits"
std::string option_name(const std::string& key) {
  std::string name = key.substr(key.find('.') + 1);
  std::replace(name.begin(), name.end(), '_', '-');
  return "--" + name;
}

// Names a field of the device entry by the option that gave it; the serial
// settings as a whole by the serial options given.
FieldNamer option_namer(const DeviceOptions& o) {
  return [&o](const std::string& key) {
    std::string names;
    if (key == "serial") {
      for (const auto& [given_key, option] : o.given) {
        if (given_key.rfind("serial.", 0) != 0 || option->count() == 0) continue;
        names += (names.empty() ? "" : ", ") + option_name(given_key);
      }
    }
    return names.empty() ? option_name(key) : names;
  };
}

DeviceSpec device_spec(const DeviceOptions& o) {
  Json::Value entry(Json::objectValue);
  Json::Value serial(Json::objectValue);
  const auto set = [&](const std::string& key, const Json::Value& value) {
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
      entry[key] = value;
    } else {
      serial[key.substr(dot + 1)] = value;
    }
  };
  for (const auto& [key, option] : o.given) {
    if (option->count() == 0 && key != "type" && key != "data_id") continue;
    if (key == "link" || key == "type" || key == "settings" || key == "serial.parity") {
      set(key, option->as<std::string>());
    } else {
      set(key, Json::Value(static_cast<Json::Int64>(option->as<long long>())));
    }
  }
  if (!serial.empty()) entry["serial"] = serial;
  DeviceSpec spec = parse_device(entry, option_namer(o), "");
  spec.name = "the device";
  return spec;
}

struct ReplayOptions {
  PluginChoice plugin;
  std::string settings;
  std::string out;
  std::string history;
  std::string from;
  std::string to;
  ReplayRequest request;
};

// Reads a whole file; false with errno set.
bool read_whole(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  char buffer[64 * 1024];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

void say_error(const std::string& why) {
  log_line(Priority::error, "vornhost: " + why);
}

int refuse(const std::string& why) {
  say_error(why);
  return kBadUsage;
}

int fail(const std::string& why) {
  say_error(why);
  return 1;
}

TimeRange time_range(const ReplayOptions& o) {
  TimeRange range;
  const auto parse = [](const char* option, const std::string& text, bool end) {
    try {
      return parse_local_time(text, end);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string(option) + ": " + e.what());
    }
  };
  if (!o.from.empty()) range.from = parse("--from", o.from, false);
  if (!o.to.empty()) range.to = parse("--to", o.to, true);
  if (range.from && range.to && range.to->key() < range.from->key()) {
    throw std::invalid_argument("--to " + o.to + " is before --from " + o.from);
  }
  return range;
}

// Nothing is read before the output is known to be another file than the
// history (a file or the database) and a place where a file can be made; the
// output is complete or not there at all.
int replay_command(ReplayOptions o, const HistoryCommands& database) {
  const TimeRange range = time_range(o);
  if (database.replay_from_db()) o.history = database.replay_db();
  struct stat history_stat {};
  if (::stat(o.history.c_str(), &history_stat) != 0) {
    return fail("cannot read " + o.history + ": " + std::strerror(errno));
  }
  if (!S_ISREG(history_stat.st_mode)) return refuse(o.history + ": not a regular file");
  const bool to_stdout = o.out == "-";
  if (struct stat out_stat{}; !to_stdout && ::stat(o.out.c_str(), &out_stat) == 0) {
    if (out_stat.st_dev == history_stat.st_dev && out_stat.st_ino == history_stat.st_ino) {
      return refuse("--out " + o.out + " is the history file itself; nothing was read or written");
    }
    if (S_ISDIR(out_stat.st_mode)) return refuse("--out " + o.out + " is a directory");
  }
  if (!o.settings.empty()) o.request.settings = read_json_file(o.settings, "--settings");
  std::optional<ReplacingFile> file;
  try {
    if (!to_stdout) file.emplace(o.out);
  } catch (const std::runtime_error& e) {
    return fail(e.what());
  }
  std::string history;
  if (database.replay_from_db()) {
    try {
      history = database.replay_records(o.request.data_id, range);
    } catch (const std::runtime_error& e) {
      return fail(e.what());
    }
  } else if (!read_whole(o.history, history)) {
    return fail("cannot read " + o.history + ": " + std::strerror(errno));
  }
  const std::string written_to = to_stdout ? "standard output" : o.out;
  bool written = true;
  std::size_t impossible = 0;
  try {
    const Plugin plugin(o.plugin.path(o.request.type));
    ReplayDecoder decoder(plugin, o.request);
    print_settings_report("device " + std::to_string(o.request.data_id), o.request.settings);
    impossible = replay_history(decoder, history, range, [&](const std::string& line) {
      written = file ? file->write(line) : write_result(line);
      return written;
    });
  } catch (const std::runtime_error& e) {
    return fail(o.history + ": " + e.what());
  }
  if (!written) return fail("cannot write " + written_to + ": " + std::strerror(errno));
  if (impossible > 0) {
    std::cerr << "vornhost: warning: " << impossible
              << (impossible == 1 ? " record has" : " records have")
              << " a stamp that is no possible time (the unit's clock not set?); marked "
                 "\"time_valid\": false"
              << std::endl;
  }
  try {
    if (file) file->commit();
  } catch (const std::runtime_error& e) {
    return fail(e.what());
  }
  return 0;
}

// Every required option the command was not given, named at once; CLI11
// names only the first. Empty when none is missing.
std::string missing_options(const CLI::App& app) {
  std::string names;
  std::size_t count = 0;
  for (const CLI::App* command : app.get_subcommands()) {
    for (const CLI::Option* option : command->get_options()) {
      if (!option->get_required() || option->count() != 0) continue;
      names += (count++ == 0 ? "" : ", ") + option->get_name();
    }
  }
  if (count == 0) return names;
  return names + (count == 1 ? " is required" : " are required");
}

// Every message of the program starts with its name.
std::string failure_message(const CLI::App*, const CLI::Error& e) {
  return priority_prefix(Priority::error) + "vornhost: " + e.what() +
         "\nRun with --help for more information.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard error that goes away (a restarted logger) or a peer
  // that hangs up gives EPIPE to that write, not the end of the host.
  signal(SIGPIPE, SIG_IGN);
  // The time zone is read once, before any thread. Without TZ the C library
  // reads the zone file anew at each conversion of a record's stamp, and
  // replaces its note of the zone's name under threads that convert too.
  setenv("TZ", ":/etc/localtime", 0);
  tzset();
  CLI::App app{"vornhost: runs device plug-ins against their units over Modbus"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "vornhost " VORN_VERSION);
  app.failure_message(failure_message);

  std::string plugin_log;
  const auto add_plugin_log = [&](CLI::App& command, const char* otherwise = "standard error") {
    command.add_option(
        "--plugin-log", plugin_log,
        std::string("append the plug-in's own lines to this file (default: ") + otherwise + ")");
  };

  std::string config_path = install_paths().site_config;
  PluginChoice run_plugins;
  CLI::App* run = app.add_subcommand(
      "run",
      "poll the devices of a site configuration until SIGINT or SIGTERM (SIGUSR1: counters)");
  run->add_option("--config", config_path, "the site configuration (JSON)")->capture_default_str();
  add_plugin_options(*run, run_plugins, false);
  add_plugin_log(*run);

  CLI::App* check = app.add_subcommand(
      "check",
      "read and check a site configuration as run would, opening nothing; exit 0 when good");
  check->add_option("--config", config_path, "the site configuration (JSON)")
      ->capture_default_str();
  add_plugin_options(*check, run_plugins, false);
  add_plugin_log(*check);

  DeviceOptions snapshot_options;
  bool pretty = false;
  bool raw = false;
  CLI::App* snapshot = app.add_subcommand(
      "snapshot", "one round, then the device's snapshot document on standard output");
  add_device_options(*snapshot, snapshot_options);
  auto* pretty_flag = snapshot->add_flag("--pretty", pretty, "indent the document");
  snapshot->add_flag("--raw", raw, "the document exactly as the device renders it")
      ->excludes(pretty_flag);
  add_plugin_log(*snapshot);

  DeviceOptions control_options;
  std::vector<std::string> words;
  bool force = false;
  CLI::App* control = app.add_subcommand("control", "one command to the unit, then its result");
  add_device_options(*control, control_options);
  control->add_flag("--force", force,
                    "send a setpoint outside the interlock, up to what the unit's register holds");
  control->add_option("command", words, "one of:\n" + control_forms())->required();
  add_plugin_log(*control);

  ReplayOptions replay_options;
  CLI::App* replay = app.add_subcommand(
      "replay", "decode a history file: one JSON line per record, its time, checks and snapshot");
  add_plugin_options(*replay, replay_options.plugin);
  replay->add_option("--type", replay_options.request.type, "the device type")
      ->capture_default_str();
  replay->add_option("--settings", replay_options.settings,
                     "the device's settings document (JSON file)");
  replay->add_option("--data-id", replay_options.request.data_id, "the device's data id")
      ->capture_default_str();
  replay->add_option("--from", replay_options.from,
                     "only records from this local time on: YYYY-MM-DD[ HH:MM[:SS]]");
  replay->add_option("--to", replay_options.to,
                     "only records up to this local time: YYYY-MM-DD[ HH:MM[:SS]]");
  replay->add_option("--out", replay_options.out, "the file to write, - for standard output")
      ->required();
  replay->add_option("history", replay_options.history, "the history file")->required();
  add_plugin_log(*replay, "none kept");
  const HistoryCommands history_commands(app, *replay);
  add_plugin_log(history_commands.export_command(), "none kept");

  // A first word that is no option must name a command; CLI11 would only say
  // that a command is required.
  if (argc > 1 && argv[1][0] != '-' &&
      std::find_if(std::begin(kCommands), std::end(kCommands), [&](const char* name) {
        return std::strcmp(argv[1], name) == 0;
      }) == std::end(kCommands)) {
    return refuse(std::string("unknown command \"") + argv[1] +
                  "\"; the commands are run, check, snapshot, control, replay, export, history "
                  "and alarms");
  }
  if (argc == 1) {
    return refuse(
        "say what to do: run, check, snapshot, control, replay, export or history (--help)");
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help and --version
    // An option the command does not have is the error to tell, though
    // CLI11 finds a missing one first.
    for (const CLI::App* command : app.get_subcommands()) {
      const std::vector<std::string> extras = command->remaining();
      if (extras.empty()) continue;
      return refuse(command->get_name() + ": no option " + extras.front() + " (vornhost " +
                    command->get_name() + " --help lists them)");
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      if (const std::string missing = missing_options(app); !missing.empty()) {
        std::cerr << "vornhost: " + missing + "\nRun with --help for more information.\n";
        return kBadUsage;
      }
    }
    app.exit(e);
    return kBadUsage;
  }
  // Decoding a day of records makes the plug-in's lines by the thousand:
  // kept out of sight unless a file is named for them.
  const bool decoding = *replay || history_commands.export_command().parsed();
  try {
    route_plugin_output(plugin_log.empty() && decoding ? "/dev/null" : plugin_log);
    write_errors_in_whole_lines();
  } catch (const std::runtime_error& e) {
    return refuse(e.what());
  }
  try {
    if (*run) return run_site(config_path, run_plugins.dir, run_sinks());
    if (*check) return check_site(config_path, run_plugins.dir, run_sinks());
    if (*snapshot) {
      const SnapshotForm form = raw      ? SnapshotForm::raw
                                : pretty ? SnapshotForm::pretty
                                         : SnapshotForm::compact;
      return snapshot_device(snapshot_options.plugin.path(snapshot_options.type),
                             device_spec(snapshot_options), form);
    }
    if (*control) {
      return control_device(control_options.plugin.path(control_options.type),
                            device_spec(control_options), words, force);
    }
    if (const auto status = history_commands.run()) return *status;
    return replay_command(replay_options, history_commands);
  } catch (const ConfigError& e) {
    say_error(e.what());
  } catch (const std::invalid_argument& e) {
    say_error(e.what());
  } catch (const std::exception& e) {
    say_error(e.what());
    return 1;
  }
  return kBadUsage;
}
