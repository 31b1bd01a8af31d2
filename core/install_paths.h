#pragma once

#include <string>

// Where a program of this build finds its plug-ins, its site configuration
// and its history when none is named.
struct InstallPaths {
  std::string plugin_dir;
  std::string site_config;
  // Empty: the history database lies beside the configuration.
  std::string history_db;
};

// The paths of the program at `program` (an absolute path): the build tree's
// own plug-ins when it runs from the build tree, where it was configured;
// otherwise the installed layout, the plug-ins found relative to the
// program's directory.
InstallPaths install_paths_for(const std::string& program);
// Those of the running program.
const InstallPaths& install_paths();

// The plug-in that makes devices of `type` in `plugin_dir`: "kr40" is
// libkr40.so there.
std::string plugin_for_type(const std::string& plugin_dir, const std::string& type);
