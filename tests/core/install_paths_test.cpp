/*
 * Checks how the folder of the running program decides where plug-ins and the history database are
 * looked for. Programs inside the build tree use the build's plug-ins and no history file;
 * elsewhere the plug-ins are found relative to the program.
 */
#include "core/install_paths.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/install_dirs.h"

namespace {

const std::filesystem::path kBuildTree = install_dirs::kBuildTree;
// Not yet normalised. The cases use lexically_normal, which works on the text alone, so none of
// these folders has to exist.
const std::filesystem::path kInstalledPlugins =
    std::filesystem::path("/usr/bin") / install_dirs::kPluginsFromPrograms;

TEST(InstallPaths, FollowWhereTheProgramRuns) {
  struct Case {
    const char* name;
    std::string program;
    std::string plugin_dir;
    bool installed;  // the history in the state directory
  };
  // relative_path() drops the leading slash; joining an absolute path would replace "/tmp/root"
  // instead of extending it.
  const Case kCases[] = {
      {"build tree", (kBuildTree / "vornhost" / "vornhost").string(),
       install_dirs::kBuildTreePlugins, false},
      {"installed", "/usr/bin/vornhost", kInstalledPlugins.lexically_normal().string(), true},
      // An installed tree unpacked elsewhere finds its own plug-ins.
      {"unpacked elsewhere", "/tmp/root/usr/bin/vornhost",
       ("/tmp/root" / kInstalledPlugins.relative_path()).lexically_normal().string(), true},
      // A folder beside the build tree whose name starts like it is not in it.
      {"beside the build tree", kBuildTree.string() + "-other/vornhost",
       (std::filesystem::path(kBuildTree.string() + "-other") / install_dirs::kPluginsFromPrograms)
           .lexically_normal()
           .string(),
       true},
  };
  for (const Case& c : kCases) {
    const InstallPaths paths = install_paths_for(c.program);
    EXPECT_EQ(paths.plugin_dir, c.plugin_dir) << c.name;
    EXPECT_EQ(paths.site_config, install_dirs::kSiteConfig) << c.name;
    EXPECT_EQ(paths.history_db,
              c.installed ? std::string(install_dirs::kStateDir) + "/history.db" : "")
        << c.name;
  }
}

// Without an argument the paths follow the running executable, here this test.
TEST(InstallPaths, TheRunningTestIsInTheBuildTree) {
  EXPECT_EQ(install_paths().plugin_dir, install_dirs::kBuildTreePlugins);
  EXPECT_EQ(install_paths().history_db, "");
}

TEST(InstallPaths, NamesTheTypesPlugin) {
  // The file is "lib", the type and ".so" in the given folder.
  EXPECT_EQ(plugin_for_type("/usr/lib/x/vornhost", "kr40"), "/usr/lib/x/vornhost/libkr40.so");
}

}  // namespace
