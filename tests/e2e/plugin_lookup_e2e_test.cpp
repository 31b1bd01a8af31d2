// How vornhost finds a device type's plug-in: the build tree's plug-in
// directory by default, --plugin-dir, a configuration's relative "plugin"
// from its own folder, a bare --plugin from the working folder; and what it
// says of a plug-in it cannot load.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// vornhost with ARGS started in DIR as its working folder.
Ran run_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> command{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string()};
  command.insert(command.end(), kVornhost.begin(), kVornhost.end());
  return run_to_end(command, args);
}

TEST(PluginLookup, FindsTheTypesPluginWithoutBeingToldWhere) {
  const auto sim = std::make_unique<SimProcess>(
      kSim, std::vector<std::string>{"--listen", "tcp:127.0.0.1:0"}, true);
  const auto dir = scratch_dir();
  // The plug-in goes with its device profile, which lies beside it.
  const auto install_plugin = [](const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    std::filesystem::copy_file(kPlugin, to / "libkr40.so");
    const std::filesystem::path profile = "kr40.profile.json";
    std::filesystem::copy_file(std::filesystem::path(kPlugin).parent_path() / profile,
                               to / profile);
  };
  install_plugin(dir);
  install_plugin(dir / "conf" / "plugins");
  const std::string link = sim->where();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"build tree's plug-in directory", {"snapshot", "--link", link}},
      {"--plugin-dir",
       {"snapshot", "--plugin-dir", (dir / "conf" / "plugins").string(), "--link", link}},
      {"bare --plugin in the working folder",
       {"snapshot", "--plugin", "libkr40.so", "--link", link}},
  };
  for (const Case& c : kCases) {
    const Ran ran = run_in(dir, c.args);
    EXPECT_EQ(ran.exit, 0) << c.name << ": " << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("\"更新时间\"")) << c.name;
  }

  // A configuration's relative plug-in is taken from its folder, not from
  // the working folder (where no plugins/ is); one without a plug-in takes
  // its type's from the plug-in directory.
  std::filesystem::create_directories(dir / "bare");
  Json::Value site;
  site["plugin"] = "plugins/libkr40.so";
  site["devices"].append(device_entry(5, link));
  write_json(dir / "conf" / "site.json", site);
  site.removeMember("plugin");
  site["devices"][0]["data_id"] = 6;
  write_json(dir / "bare" / "site.json", site);
  for (const auto& [folder, data_id] : {std::pair{"conf", 5u}, std::pair{"bare", 6u}}) {
    Process host(kVornhost, {"run", "--config", (dir / folder / "site.json").string()});
    const bool stored = wait_for_records(dir / folder, data_id, 1);
    host.signal(SIGTERM);
    host.wait_exit();
    EXPECT_TRUE(stored) << folder << ": " << host.err();
  }
}

TEST(PluginLookup, NamesAPluginItCannotLoad) {
  const auto dir = scratch_dir();
  std::ofstream(dir / "libtext.so") << "not a shared object\n";
  std::filesystem::create_directories(dir / "empty");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::copy_file(kPlugin, dir / "elsewhere" / "libkr40.so");
  const std::string link = "tcp:127.0.0.1:1";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  };
  const Case kCases[] = {
      {"a text file",
       {"snapshot", "--plugin", "libtext.so", "--link", link},
       "vornhost: cannot load the plug-in: libtext.so is not a shared object\n"},
      {"no plug-in of the type in --plugin-dir",
       {"snapshot", "--plugin-dir", (dir / "empty").string(), "--link", link},
       "vornhost: cannot load the plug-in: " + (dir / "empty" / "libkr40.so").string() +
           ": cannot open shared object file"},
      // A bare name is never looked up on the library path or elsewhere.
      {"bare name absent from the working folder",
       {"snapshot", "--plugin", "libkr40.so", "--link", link},
       "vornhost: cannot load the plug-in: ./libkr40.so: cannot open shared object file"},
  };
  for (const Case& c : kCases) {
    const Ran ran = run_in(dir, c.args);
    EXPECT_EQ(ran.exit, 1) << c.name;
    EXPECT_THAT(ran.err, StartsWith(c.says)) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
  }
}

}  // namespace
