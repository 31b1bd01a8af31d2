#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "core/events.h"

// The commands of vornhost; each returns the program's exit status. Errors in
// what was asked throw ConfigError (or std::invalid_argument for a command's
// words) before any port is opened.

// Polls every device of the site until SIGINT or SIGTERM; SIGUSR1 prints the
// counters, and so does the end; SIGHUP reloads the configuration. `sinks` are
// the kinds of sink the program offers: each is made from its section of the
// configuration before the first round, and goes after the devices. The
// whole configuration is checked before anything opens. A configuration
// without a plug-in takes its devices' type's from `plugin_dir`.
int run_site(const std::string& config_path, const std::string& plugin_dir,
             const std::vector<SinkKind>& sinks);

// Reads and checks the configuration, its settings documents, the plug-in and
// every sink's section as run_site does, and opens nothing: no line, port or
// file. Returns 0, or throws as run_site would.
int check_site(const std::string& config_path, const std::string& plugin_dir,
               const std::vector<SinkKind>& sinks);

// How `snapshot` prints the document: compact UTF-8 JSON on one line,
// indented, or the device's own text byte for byte.
enum class SnapshotForm { compact, pretty, raw };

// One round, then the device's snapshot document on standard output.
int snapshot_device(const std::string& plugin, const DeviceSpec& spec, SnapshotForm form);

// One command, then its result; 0 only when the unit confirmed it. `force`
// lifts the interlock on setpoints.
int control_device(const std::string& plugin, const DeviceSpec& spec,
                   const std::vector<std::string>& words, bool force);
