/*
 * Works out where a program finds its plug-ins, site configuration and history from the place of
 * its own executable. install_paths() reads that place once, on its first call, and
 * install_paths_for() picks between the build tree and the installed layout. plugin_for_type()
 * forms a file name in whatever folder it is given.
 */
#include "core/install_paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/install_dirs.h"

namespace {

// Compares whole path components, so /a/build2/x is not inside /a/build, and neither is /a/build
// itself.
bool inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const auto [dir_end, path_at] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return dir_end == dir.end() && path_at != path.end();
}

}  // namespace

InstallPaths install_paths_for(const std::string& program) {
  const std::filesystem::path path = std::filesystem::path(program).lexically_normal();
  InstallPaths paths;
  paths.site_config = install_dirs::kSiteConfig;
  if (inside(path, std::filesystem::path(install_dirs::kBuildTree).lexically_normal())) {
    paths.plugin_dir = install_dirs::kBuildTreePlugins;
    return paths;
  }
  paths.plugin_dir =
      (path.parent_path() / install_dirs::kPluginsFromPrograms).lexically_normal().string();
  paths.history_db = (std::filesystem::path(install_dirs::kStateDir) / "history.db").string();
  return paths;
}

const InstallPaths& install_paths() {
  static const InstallPaths paths = [] {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    // An unreadable link gives an empty path, which is inside no folder and so takes the installed
    // layout.
    return install_paths_for(error ? std::string() : self.string());
  }();
  return paths;
}

std::string plugin_for_type(const std::string& plugin_dir, const std::string& type) {
  return (std::filesystem::path(plugin_dir) / ("lib" + type + ".so")).string();
}
