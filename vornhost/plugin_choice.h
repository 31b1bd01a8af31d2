#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "core/install_paths.h"

// The plug-in a command loads: --plugin as given, otherwise the device
// type's in --plugin-dir (the installed plug-in directory, or the build
// tree's own when the program runs from there).
struct PluginChoice {
  std::string plugin;
  std::string dir = install_paths().plugin_dir;

  std::string path(const std::string& type) const {
    return plugin.empty() ? plugin_for_type(dir, type) : plugin;
  }
};

inline void add_plugin_options(CLI::App& command, PluginChoice& choice, bool with_plugin = true) {
  if (with_plugin) {
    command.add_option("--plugin", choice.plugin,
                       "the device plug-in, a shared object (a bare name is a file in the "
                       "working folder; default: the type's in --plugin-dir)");
  }
  command.add_option("--plugin-dir", choice.dir, "where the device types' plug-ins are")
      ->capture_default_str();
}
