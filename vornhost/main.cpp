#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "mqtt/mqtt_sink.h"
#include "vornhost/commands.h"
#include "vornhost/config.h"
#include "vornhost/control_command.h"
#include "vornhost/replay.h"
#include "vornhost/sink_counters.h"
#ifdef VORNHOST_WITH_METRICS
#include "metrics/metrics_sink.h"
#endif

namespace {

// The sinks `run` offers, each set up by its section of the configuration;
// they share one board of their own counters, which the metrics show.
std::vector<SinkKind> run_sinks() {
  const auto counters = std::make_shared<SinkCounters>();
  std::vector<SinkKind> kinds{mqtt_sink_kind(counters)};
#ifdef VORNHOST_WITH_METRICS
  kinds.push_back(metrics_sink_kind(counters));
#endif
  return kinds;
}

// The one device of the commissioning commands, as options; only those given
// go into the device entry, which is checked like one of a configuration.
struct DeviceOptions {
  std::string plugin;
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
  command.add_option("--plugin", o.plugin, "the device plug-in (a shared object)")->required();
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
  DeviceSpec spec = parse_device(entry, option_name, "", "");
  spec.name = "the device";
  return spec;
}

int replay_command(const std::string& plugin_path, ReplayRequest request,
                   const std::string& settings, const std::string& history_path,
                   const std::string& out_path) {
  if (!settings.empty()) request.settings = read_json_file(settings, "--settings");
  std::ifstream in(history_path, std::ios::binary);
  if (!in) {
    std::cerr << "vornhost: cannot read " << history_path << std::endl;
    return 1;
  }
  const std::string history((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ostringstream lines;
  try {
    const Plugin plugin(plugin_path);
    replay_history(plugin, request, history, lines);
  } catch (const std::runtime_error& e) {
    std::cerr << "vornhost: " << history_path << ": " << e.what() << std::endl;
    return 1;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << lines.str();
  if (!out.flush()) {
    std::cerr << "vornhost: cannot write " << out_path << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vornhost: runs device plug-ins against their units over Modbus"};
  app.require_subcommand(1);

  std::string config_path;
  CLI::App* run = app.add_subcommand(
      "run",
      "poll the devices of a site configuration until SIGINT or SIGTERM (SIGUSR1: counters)");
  run->add_option("--config", config_path, "the site configuration (JSON)")->required();

  DeviceOptions snapshot_options;
  bool pretty = false;
  CLI::App* snapshot =
      app.add_subcommand("snapshot", "one round, then the device's snapshot on standard output");
  add_device_options(*snapshot, snapshot_options);
  snapshot->add_flag("--pretty", pretty, "indent the document");

  DeviceOptions control_options;
  std::vector<std::string> words;
  CLI::App* control = app.add_subcommand("control", "one command to the unit, then its result");
  add_device_options(*control, control_options);
  control->add_option("command", words, "one of:\n" + control_forms())->required();

  std::string replay_plugin, replay_settings, replay_out, replay_history_path;
  ReplayRequest replay_request;
  CLI::App* replay = app.add_subcommand(
      "replay", "decode a history file: one JSON line per record, its checks and its snapshot");
  replay->add_option("--plugin", replay_plugin, "the device plug-in (a shared object)")->required();
  replay->add_option("--type", replay_request.type, "the device type")->capture_default_str();
  replay->add_option("--settings", replay_settings, "the device's settings document (JSON file)");
  replay->add_option("--data-id", replay_request.data_id, "the device's data id")
      ->capture_default_str();
  replay->add_option("--out", replay_out, "the file to write")->required();
  replay->add_option("history", replay_history_path, "the history file")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;  // --help is no error
  }
  try {
    if (*run) return run_site(config_path, run_sinks());
    if (*snapshot)
      return snapshot_device(snapshot_options.plugin, device_spec(snapshot_options), pretty);
    if (*control) {
      return control_device(control_options.plugin, device_spec(control_options), words);
    }
    return replay_command(replay_plugin, replay_request, replay_settings, replay_history_path,
                          replay_out);
  } catch (const ConfigError& e) {
    std::cerr << "vornhost: " << e.what() << std::endl;
  } catch (const std::invalid_argument& e) {
    std::cerr << "vornhost: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "vornhost: " << e.what() << std::endl;
    return 1;
  }
  return 2;
}
