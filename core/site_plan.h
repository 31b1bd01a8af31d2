#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/device_profile.h"
#include "core/events.h"
#include "core/plugin.h"

// A site as `run` makes it, read and checked whole before anything of it
// opens: the configuration with its settings documents, the plug-in, each
// sink's section and the addresses the sinks listen on against each other.
struct SitePlan {
  struct Sink {
    std::size_t kind;  // its row in the program's table of sink kinds
    SinkPlan plan;
  };

  SiteConfig config;
  std::shared_ptr<const Plugin> plugin;
  std::vector<DeviceRef> devices;  // as the sinks know them
  DeviceProfiles profiles;         // of the devices' types, from beside the plug-in
  std::vector<Sink> sinks;         // in the order of the kinds
};

// A device as the sinks know it.
DeviceRef device_ref(const DeviceSpec& spec);

// Reads the configuration at `path` and checks it; nothing is opened or made.
// `running` is the plan of the site that runs (a reload): its plug-in stays,
// and a configuration naming another one is refused. Without it the plug-in
// the configuration names is loaded. Throws ConfigError naming the field, or
// std::runtime_error for a plug-in that cannot be loaded. A configuration
// without a plug-in takes its devices' type's from `plugin_dir`.
SitePlan plan_site(const std::string& path, const std::vector<SinkKind>& kinds,
                   const SitePlan* running = nullptr,
                   const std::string& plugin_dir = install_paths().plugin_dir);

// Makes every device of the plan on a site of its own, told nothing and
// opening nothing, as a check of what the plug-in makes of each. Throws
// ConfigError.
void try_devices(const SitePlan& plan);
