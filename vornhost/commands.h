#pragma once

#include <string>
#include <vector>

#include "vornhost/config.h"
#include "vornhost/events.h"

// The commands of vornhost; each returns the program's exit status. Errors in
// what was asked throw ConfigError (or std::invalid_argument for a command's
// words) before any port is opened.

// Polls every device of the site until SIGINT or SIGTERM; SIGUSR1 prints the
// counters, and so does the end. `sinks` are the kinds of sink the program
// offers: each is made from its section of the configuration before the first
// round, and goes after the devices.
int run_site(const std::string& config_path, const std::vector<SinkKind>& sinks);

// One round, then the device's snapshot document on standard output.
int snapshot_device(const std::string& plugin, const DeviceSpec& spec, bool pretty);

// One command, then its result; 0 only when the unit confirmed it.
int control_device(const std::string& plugin, const DeviceSpec& spec,
                   const std::vector<std::string>& words);
