/*
 * Checks how a site's JSON becomes a SiteConfig, and which exact ConfigError text comes back when
 * it is refused. Many tests take a fresh good_site(), change one thing and hand the tree to
 * parse_site with a base directory; the tests of files write text under gtest's TempDir and go
 * through load_site, which adds the strict reading of JSON. The tables BadSite and BadFile pair
 * one fault with its message. The OneUnitOneLine fixture builds a small folder with a symbolic
 * link to check when two links count as one line.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_input.h"
#include "core/config.h"
#include "tests/support/json_text.h"

namespace {

using ::testing::HasSubstr;

// Two devices sharing a serial line, one on TCP.
Json::Value good_site() {
  // What a device leaves out matters as much as what it sets: the first has no interval, offset or
  // settings, the third no serial block, slave or timeout, and the test of defaults reads those
  // gaps. The two serial devices agree in line settings and timeout and differ in slave, as
  // devices that share a line must.
  return parse_json(R"({
    "plugin": "plugins/libkr40.so",
    "devices": [
      {"type": "kr40", "data_id": 5, "link": "rtu:/dev/ttyS0", "slave": 1,
       "serial": {"baud": 19200, "parity": "E", "stop_bits": 2}, "timeout_ms": 300},
      {"type": "kr40", "data_id": 6, "link": "rtu:/dev/ttyS0", "slave": 2,
       "serial": {"baud": 19200, "parity": "E", "stop_bits": 2}, "timeout_ms": 300,
       "interval_ms": 2000, "address_offset": -1,
       "settings": {"appSetting": {"b_mode": 2}}},
      {"type": "kr40", "data_id": 7, "link": "tcp:10.0.0.9:502"}
    ]})");
}

// With no plug-in named, the file name comes from the devices' type, "kr40" giving libkr40.so, and
// the directory from the last argument or, without it, from install_paths(). The base directory
// /etc/site plays no part in this default, unlike in a relative path that the configuration gives
// itself.
TEST(SiteConfig, WithoutAPluginTakesTheTypesFromThePluginDirectory) {
  Json::Value site = good_site();
  site.removeMember("plugin");
  EXPECT_EQ(parse_site(site, "/etc/site", {}, "/usr/lib/vornhost").plugin,
            "/usr/lib/vornhost/libkr40.so");
  EXPECT_EQ(parse_site(site, "/etc/site").plugin, install_paths().plugin_dir + "/libkr40.so");
}

// The packages' example configuration names one unit on a serial line and
// leaves the plug-in and the history to the installed defaults.
TEST(SiteConfig, TheInstalledExampleIsASite) {
  // Passing the plug-in directory keeps the expected path below independent of the one
  // install_paths() would give.
  const SiteConfig site = load_site(KR40_EXAMPLE_SITE, {}, "/usr/lib/vornhost");
  EXPECT_EQ(site.plugin, "/usr/lib/vornhost/libkr40.so");
  // ASSERT rather than EXPECT: with an empty list the reads of devices[0] below would be out of
  // bounds.
  ASSERT_EQ(site.devices.size(), 1u);
  EXPECT_EQ(site.devices[0].link.text(), "rtu:/dev/ttyUSB0");
  EXPECT_TRUE(site.sections.empty());
}

// The defaults show where good_site() is silent: the first device gets 8 data bits, an interval of
// 5000 ms and offset 0, the third gets slave 1 and a timeout of 1000 ms. The second device sets
// interval, offset and settings itself, so a default that overrode given values would fail there.
TEST(SiteConfig, ReadsEveryFieldAndItsDefaults) {
  const SiteConfig site = parse_site(good_site(), "/etc/site");
  // A relative plug-in path is joined to the base directory given to parse_site, not to the
  // working directory of the process.
  EXPECT_EQ(site.plugin, "/etc/site/plugins/libkr40.so");
  ASSERT_EQ(site.devices.size(), 3u);

  const DeviceSpec& first = site.devices[0];
  EXPECT_EQ(first.link.kind, LinkSpec::Kind::rtu);
  EXPECT_EQ(first.link.device, "/dev/ttyS0");
  EXPECT_EQ(first.serial.baud, 19200);
  EXPECT_EQ(first.serial.parity, PARITY_EVEN);
  EXPECT_EQ(first.serial.data_bits, 8);
  EXPECT_EQ(first.serial.stop_bits, 2);
  EXPECT_EQ(first.timeout.count(), 300);
  EXPECT_EQ(first.interval.count(), 5000);
  EXPECT_EQ(first.address_offset, 0);
  // Both halves are needed: JsonCpp's empty() is true for a null value too, so isObject() is what
  // tells a default of {} from a missing one.
  EXPECT_TRUE(first.settings.isObject() && first.settings.empty());
  // field() puts the device's place in the list before the setting's name, the same form the
  // refusals below use, so a message points at the entry to edit.
  EXPECT_EQ(first.field("serial.baud"), "devices[0].serial.baud");

  const DeviceSpec& second = site.devices[1];
  EXPECT_EQ(second.slave, 2);
  EXPECT_EQ(second.interval.count(), 2000);
  EXPECT_EQ(second.address_offset, -1);
  EXPECT_EQ(second.settings["appSetting"]["b_mode"].asInt(), 2);

  const DeviceSpec& third = site.devices[2];
  EXPECT_EQ(third.link.kind, LinkSpec::Kind::tcp);
  EXPECT_EQ(third.link.host, "10.0.0.9");
  // The port stays text after parsing; its range is checked all the same, as the case
  // tcp_port_too_big shows.
  EXPECT_EQ(third.link.port, "502");
  EXPECT_EQ(third.link.text(), "tcp:10.0.0.9:502");
  // baud is an optional, and a TCP device leaves it unset instead of carrying a line speed that
  // means nothing there.
  EXPECT_FALSE(third.serial.baud.has_value());
  EXPECT_EQ(third.slave, 1);
  EXPECT_EQ(third.timeout.count(), 1000);
}

// Elsewhere a null is refused (null_interval and its neighbours below), but the tree under a
// device's settings is passed on as it stands, so the search for nulls must stop at that member.
TEST(SiteConfig, LeavesNullsInTheDevicesOwnSettingsToThePlugin) {
  Json::Value site = good_site();
  // The third device has no settings yet; JsonCpp's operator[] on a non-const value creates the
  // missing members on the way down.
  site["devices"][2]["settings"]["appSetting"]["b_mode"] = Json::Value();
  EXPECT_TRUE(parse_site(site, "/etc/site").devices[2].settings["appSetting"]["b_mode"].isNull());
}

TEST(SiteConfig, ALabelNamesTheDeviceInMessagesAfterItsDataId) {
  Json::Value site = good_site();
  site["devices"][0]["label"] = "CRAC-1 hall A";
  // 64 characters of three bytes each: the bound counts characters.
  std::string wide;
  // This makes 192 bytes, so a bound of 64 bytes would refuse it; the case label_too_long below
  // covers the other side with 65 one-byte characters.
  for (int i = 0; i < 64; ++i) wide += "空";
  site["devices"][1]["label"] = wide;
  const SiteConfig read = parse_site(site, "/etc/site");
  EXPECT_EQ(read.devices[0].given_label, "CRAC-1 hall A");
  EXPECT_EQ(read.devices[0].label(), "device 5 \"CRAC-1 hall A\"");
  EXPECT_EQ(read.devices[1].given_label, wide);
  // An absent label reads as the empty string. That is unambiguous, because a label given as "" is
  // refused.
  EXPECT_EQ(read.devices[2].given_label, "");
  EXPECT_EQ(read.devices[2].label(), "device 7");
}

// A text in place of the settings object is the path of a JSON file, taken from the base
// directory. The test passes TempDir as that base and gives only the bare file name.
TEST(SiteConfig, TakesASettingsDocumentFromAFile) {
  const std::string dir = ::testing::TempDir();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // parse_site opens the file.
  std::ofstream(dir + "/kr40-settings.json") << R"({"appSetting": {"b_mode": 3}})";
  Json::Value site = good_site();
  site["devices"][2]["settings"] = "kr40-settings.json";
  const SiteConfig read = parse_site(site, dir);
  EXPECT_EQ(read.devices[2].settings["appSetting"]["b_mode"].asInt(), 3);
}

// One fault to make in a good site and the whole message it must give. A case should hold a single
// fault, since with two the expected text would depend on which check runs first.
struct BadSite {
  // Becomes the test's name, so it must be unique in the table and hold only letters, digits and
  // underscores, as gtest demands.
  const char* what;
  std::function<void(Json::Value&)> change;
  const char* message;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of BadSite;
// without it a failing case would be printed as raw bytes.
void PrintTo(const BadSite& c, std::ostream* os) {
  *os << c.what;
}

class BadSiteConfig : public ::testing::TestWithParam<BadSite> {};

// Each case changes its own copy of the good site, so no case sees another's fault. An exception
// of another type than ConfigError is not caught here and fails the test through gtest.
TEST_P(BadSiteConfig, IsRefusedNamingTheField) {
  Json::Value site = good_site();
  GetParam().change(site);
  try {
    parse_site(site, "/etc/site");
    // Reached only when parse_site returns; without this line a fault that goes unnoticed would
    // pass the test.
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// Returns a reference into the site, so that an assignment through it changes the caller's tree.
// JsonCpp grows an array when indexed past its end, so an index above 2 would add a device instead
// of changing one.
Json::Value& device(Json::Value& site, int i) {
  return site["devices"][i];
}

// Some refusals depend on more than the changed field. data_id_twice gives the TCP device the 5 of
// a serial one, so ids are unique over the whole site, while slave_twice_on_a_line needs a shared
// link: the third device also has slave 1, by default, and is accepted in the good site.
// serial_on_tcp is refused even for an empty object. The settings history_dir and history get a
// message naming their replacement, not the one for unknown settings. Changing line settings or
// timeout in devices[1] alone makes it disagree with devices[0] on the same line.
INSTANTIATE_TEST_SUITE_P(
    Fields, BadSiteConfig,
    ::testing::Values(
        BadSite{"not_an_object", [](Json::Value& s) { s = Json::Value(Json::arrayValue); },
                "configuration: must be a JSON object"},
        BadSite{"null_interval",
                [](Json::Value& s) { device(s, 1)["interval_ms"] = Json::Value(); },
                "devices[1].interval_ms: null is not a value; give one, or leave the setting out"},
        BadSite{"null_plugin", [](Json::Value& s) { s["plugin"] = Json::Value(); },
                "plugin: null is not a value; give one, or leave the setting out"},
        BadSite{"null_in_a_sink_section", [](Json::Value& s) { s["mqtt"]["qos"] = Json::Value(); },
                "mqtt.qos: null is not a value; give one, or leave the setting out"},
        BadSite{"null_device", [](Json::Value& s) { device(s, 0) = Json::Value(); },
                "devices[0]: null is not a value; give one, or leave the setting out"},
        BadSite{"unknown_setting", [](Json::Value& s) { s["plugins"] = "x"; },
                "plugins: not a setting this host knows"},
        BadSite{"no_devices", [](Json::Value& s) { s["devices"] = Json::Value(Json::arrayValue); },
                "devices: must be a list of at least one device"},
        BadSite{"device_not_an_object", [](Json::Value& s) { device(s, 1) = 4; },
                "devices[1]: must be an object"},
        BadSite{"unknown_device_setting", [](Json::Value& s) { device(s, 2)["slaves"] = 2; },
                "devices[2].slaves: not a setting this host knows"},
        BadSite{"label_not_a_text", [](Json::Value& s) { device(s, 0)["label"] = 12; },
                "devices[0].label: must be a text"},
        BadSite{"label_empty", [](Json::Value& s) { device(s, 0)["label"] = ""; },
                "devices[0].label: must be 1 to 64 characters"},
        BadSite{"label_too_long",
                [](Json::Value& s) { device(s, 0)["label"] = std::string(65, 'x'); },
                "devices[0].label: must be 1 to 64 characters"},
        BadSite{"label_with_a_line_end",
                [](Json::Value& s) { device(s, 1)["label"] = "CRAC-1\nvornhost: stopping"; },
                "devices[1].label: holds a control character"},
        BadSite{"label_with_an_escape",
                [](Json::Value& s) { device(s, 1)["label"] = "CRAC-1 \x1b[2J"; },
                "devices[1].label: holds a control character"},
        BadSite{"no_type", [](Json::Value& s) { device(s, 0).removeMember("type"); },
                "devices[0].type: missing"},
        BadSite{"unknown_type", [](Json::Value& s) { device(s, 0)["type"] = "ac9"; },
                "devices[0].type: \"ac9\" is not a type this host knows (kr40)"},
        BadSite{"no_data_id", [](Json::Value& s) { device(s, 0).removeMember("data_id"); },
                "devices[0].data_id: missing"},
        BadSite{"negative_data_id", [](Json::Value& s) { device(s, 0)["data_id"] = -1; },
                "devices[0].data_id: must be from 0 to 4294967295"},
        BadSite{"data_id_as_text", [](Json::Value& s) { device(s, 0)["data_id"] = "5"; },
                "devices[0].data_id: must be a whole number"},
        BadSite{"fractional_slave", [](Json::Value& s) { device(s, 2)["slave"] = 1.5; },
                "devices[2].slave: must be a whole number"},
        BadSite{"no_link", [](Json::Value& s) { device(s, 2).removeMember("link"); },
                "devices[2].link: missing"},
        BadSite{"link_of_no_kind", [](Json::Value& s) { device(s, 2)["link"] = "udp:h:1"; },
                "devices[2].link: \"udp:h:1\" is neither rtu:DEVICE nor tcp:HOST:PORT"},
        BadSite{"tcp_without_port", [](Json::Value& s) { device(s, 2)["link"] = "tcp:host"; },
                "devices[2].link: \"tcp:host\" is neither rtu:DEVICE nor tcp:HOST:PORT"},
        BadSite{"tcp_port_too_big", [](Json::Value& s) { device(s, 2)["link"] = "tcp:host:65536"; },
                "devices[2].link: \"tcp:host:65536\" has no port from 1 to 65535"},
        BadSite{"serial_on_tcp",
                [](Json::Value& s) { device(s, 2)["serial"] = Json::Value(Json::objectValue); },
                "devices[2].serial: only an rtu link has serial settings"},
        BadSite{"odd_baud", [](Json::Value& s) { device(s, 0)["serial"]["baud"] = 12345; },
                "devices[0].serial.baud: 12345 is not a standard line speed"},
        BadSite{"parity_word", [](Json::Value& s) { device(s, 0)["serial"]["parity"] = "even"; },
                "devices[0].serial.parity: must be N, E or O"},
        BadSite{"nine_data_bits", [](Json::Value& s) { device(s, 0)["serial"]["data_bits"] = 9; },
                "devices[0].serial.data_bits: must be from 5 to 8"},
        BadSite{"unknown_serial_setting",
                [](Json::Value& s) { device(s, 0)["serial"]["speed"] = 9600; },
                "devices[0].serial.speed: not a setting this host knows"},
        BadSite{"slave_zero", [](Json::Value& s) { device(s, 2)["slave"] = 0; },
                "devices[2].slave: must be from 1 to 247"},
        BadSite{"offset_two", [](Json::Value& s) { device(s, 2)["address_offset"] = 2; },
                "devices[2].address_offset: must be from -1 to 1"},
        BadSite{"interval_too_short", [](Json::Value& s) { device(s, 2)["interval_ms"] = 10; },
                "devices[2].interval_ms: must be from 100 to 86400000"},
        BadSite{"settings_a_number", [](Json::Value& s) { device(s, 2)["settings"] = 5; },
                "devices[2].settings: must be an object, or the path of a JSON file"},
        BadSite{"settings_file_missing",
                [](Json::Value& s) { device(s, 2)["settings"] = "absent.json"; },
                "devices[2].settings: cannot read /etc/site/absent.json: No such file or "
                "directory"},
        BadSite{"data_id_twice", [](Json::Value& s) { device(s, 2)["data_id"] = 5; },
                "devices[2].data_id: 5 is already devices[0]'s"},
        BadSite{"history_dir_of_earlier_versions",
                [](Json::Value& s) { s["history_dir"] = "/var/lib/site"; },
                "history_dir: replaced by \"history_db\", one database of every device's records "
                "(\"history.db\" beside the configuration unless set); remove it"},
        BadSite{"device_history_of_earlier_versions",
                [](Json::Value& s) { device(s, 1)["history"] = "six.history"; },
                "devices[1].history: replaced by \"history_db\", one database of every device's "
                "records (\"history.db\" beside the configuration unless set); remove it"},
        BadSite{"slave_twice_on_a_line", [](Json::Value& s) { device(s, 1)["slave"] = 1; },
                "devices[1].slave: 1 is already devices[0]'s on rtu:/dev/ttyS0"},
        BadSite{"line_settings_differ",
                [](Json::Value& s) { device(s, 1)["serial"]["parity"] = "N"; },
                "devices[1].serial: differs from devices[0], which shares rtu:/dev/ttyS0"},
        BadSite{"line_timeouts_differ", [](Json::Value& s) { device(s, 1)["timeout_ms"] = 900; },
                "devices[1].timeout_ms: differs from devices[0], which shares rtu:/dev/ttyS0"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

// A site file with one fault; the message names the file and where the fault is.
struct BadFile {
  // Used in the file's name as well as the test's, so two cases never write to the same path.
  const char* what;
  // A std::string, not a C string: some cases are joined at run time, and one holds a NUL byte at
  // which a C string would end.
  std::string content;
  const char* message;  // after "configuration: PATH: "
};

void PrintTo(const BadFile& c, std::ostream* os) {
  *os << c.what;
}

class BadSiteFile : public ::testing::TestWithParam<BadFile> {};

// Goes through load_site, because line and column exist only while text is read. The expected
// message is the prefix "configuration: PATH: " plus the case's own part, which for the oversized
// file has no position.
TEST_P(BadSiteFile, IsRefusedNamingTheFileAndLine) {
  const std::string path = ::testing::TempDir() + "/bad-site-" + GetParam().what + ".json";
  // Binary mode writes the bytes as given, without translating line ends. The temporary stream
  // closes the file before load_site reads it.
  std::ofstream(path, std::ios::binary) << GetParam().content;
  try {
    load_site(path);
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "configuration: " + path + ": " + GetParam().message);
  }
}

constexpr const char* kDevice = R"({"type": "kr40", "data_id": 9, "link": "tcp:127.0.0.1:1502"})";

// Columns count from 1. For nul_then_garbage, 31 characters, the 60 of kDevice and "]}" fill 93
// columns, so the NUL is at 94. For nested_too_deeply the object is level 1 and the first bracket,
// at column 12, level 2; the bracket at column 75 opens level 65, one more than allowed.
// nul_in_a_path reports column 12, where the text starts, not the escape inside it. cut_short
// points one past its 11 characters. In larger_than_a_mebibyte the filling alone is kMaxJsonInput
// long, so the characters around it pass the bound.
INSTANTIATE_TEST_SUITE_P(
    Syntax, BadSiteFile,
    ::testing::Values(
        BadFile{"cut_short", "{\"plugin\": ",
                "line 1, column 12: Syntax error: value, object or "
                "array expected"},
        BadFile{"trailing_comma",
                std::string("{\"plugin\": \"p.so\",\n \"devices\": [") + kDevice + "],\n}",
                "line 3, column 1: Missing '}' or object member name"},
        BadFile{"trailing_comma_in_a_list",
                std::string("{\"plugin\": \"p.so\",\n \"devices\": [") + kDevice + ",]}",
                "line 2, column 75: Syntax error: value, object or array expected"},
        BadFile{"duplicate_key",
                std::string("{\"plugin\": \"p.so\",\n \"devices\": [") + kDevice +
                    "],\n \"plugin\": \"q.so\"}",
                "line 3, column 2: Duplicate key: 'plugin'"},
        BadFile{"text_after_the_object",
                std::string("{\"plugin\": \"p.so\", \"devices\": [") + kDevice + "]}\nx",
                "line 2, column 1: Extra non-whitespace after JSON value"},
        BadFile{"comment",
                std::string("// the site\n{\"plugin\": \"p.so\", \"devices\": [") + kDevice + "]}",
                "line 1, column 1: a comment, which JSON does not have"},
        BadFile{"comment_before_a_member_name",
                std::string("{\"plugin\": \"p.so\", // here\n \"devices\": [") + kDevice + "]}",
                "line 1, column 20: a comment, which JSON does not have"},
        BadFile{"comment_between_members",
                std::string("{\"plugin\": \"p.so\" /* c */, \"devices\": [") + kDevice + "]}",
                "line 1, column 19: a comment, which JSON does not have"},
        BadFile{"nul_then_garbage",
                std::string("{\"plugin\": \"p.so\", \"devices\": [") + kDevice + "]}" +
                    std::string(1, '\0') + "garbage",
                "line 1, column 94: a NUL byte, which JSON text never holds"},
        BadFile{"nul_in_a_path",
                std::string("{\"devices\": [") + kDevice + "],\n \"plugin\": \"p.so\\u0000x\"}",
                "line 2, column 12: a text holds a NUL character (\\u0000)"},
        BadFile{"nested_too_deeply", "{\"plugin\": " + std::string(5000, '['),
                "line 1, column 75: nested too deeply (more than 64 levels)"},
        BadFile{"larger_than_a_mebibyte",
                "{\"plugin\": \"" + std::string(kMaxJsonInput, 'p') + "\"}",
                "larger than 1 MiB; not read"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

// /dev/zero never reports an end, so this returns only if reading stops at the bound. The data is
// nothing but NUL bytes, yet the message expected is the one about size: the bound is checked
// before the content.
TEST(SiteConfigFile, WithoutEndIsRefusedAfterAMebibyte) {
  try {
    load_site("/dev/zero");
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "configuration: /dev/zero: larger than 1 MiB; not read");
  }
}

// On Linux a directory can be opened for reading and only the read itself fails, so the reader has
// to notice an error at that point and not take it for an empty file.
TEST(SiteConfigFile, ThatCannotBeReadIsRefusedSayingWhy) {
  try {
    load_site(::testing::TempDir());
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "configuration: cannot read " + ::testing::TempDir() + ": Is a directory");
  }
}

// The duplicate key sits in the settings file, not in the site file. The message therefore opens
// with the field that named the file, devices[0].settings, followed by the file's path and the
// position in it: the second "b_mode" starts at column 30.
TEST(SiteConfigFile, SettingsFileIsReadAsStrictly) {
  // A folder of its own keeps these file names apart from those of other tests in TempDir.
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "strict-settings";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "unit.json") << "{\"appSetting\": {\"b_mode\": 1, \"b_mode\": 9}}";
  std::ofstream(dir / "site.json") << R"({"plugin": "libkr40.so", "devices": [{"type": "kr40",
      "data_id": 9, "link": "tcp:127.0.0.1:1502", "settings": "unit.json"}]})";
  try {
    load_site((dir / "site.json").string());
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "devices[0].settings: " + (dir / "unit.json").string() +
                                         ": line 1, column 30: Duplicate key: 'b_mode'");
  }
}

// parse_site is told its base directory; load_site derives it from the path of the site file. The
// bare name libkr40.so must therefore come out beside site.json, wherever the test is run from.
TEST(SiteConfigFile, PathsAreTakenFromItsDirectory) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "site-dir";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "site.json") << R"({"plugin": "libkr40.so",
      "devices": [{"type": "kr40", "data_id": 9, "link": "tcp:127.0.0.1:1502"}]})";
  const SiteConfig site = load_site((dir / "site.json").string());
  EXPECT_EQ(site.plugin, (dir / "libkr40.so").string());
}

}  // namespace

// One unit, one line: a link is compared by what it reaches, not by its
// spelling, so that two entries cannot poll one unit as two devices, and two
// units behind one address share one bus.
class OneUnitOneLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per test: ctest runs the fixture's tests at once, each in a
    // process of its own.
    dir = std::filesystem::path(::testing::TempDir()) /
          (std::string("one_unit_one_line.") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run left behind: create_symlink throws if the link already exists.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "by-id");
    // An ordinary file stands for the serial device; parsing compares paths and needs no real
    // port.
    std::ofstream(dir / "ttyUSB0").put('\n');
    std::filesystem::create_symlink(dir / "ttyUSB0", dir / "by-id" / "usb-adapter");
  }

  // The data ids differ and neither device has serial settings or a timeout, so the one thing that
  // can clash is the slave number, and only if both links are taken for the same line.
  static Json::Value two_devices(const std::string& first, const std::string& second,
                                 int second_slave) {
    Json::Value site = parse_json(R"({"plugin": "p.so", "devices": [
      {"type": "kr40", "data_id": 5, "slave": 1}, {"type": "kr40", "data_id": 6}]})");
    site["devices"][0]["link"] = first;
    site["devices"][1]["link"] = second;
    site["devices"][1]["slave"] = second_slave;
    return site;
  }

  // Set anew by SetUp before each test; the links built from it are absolute, which is why the
  // tests can pass an empty base directory.
  std::filesystem::path dir;
};

// The pairs differ in host name against address, a leading zero in the port, a symbolic link, and
// a path with "..". Each pair is parsed twice: with slave 1 on both, which must be refused, and
// with slaves 1 and 2, which must give both devices the same line.
TEST_F(OneUnitOneLine, TwoSpellingsOfOneAddressAreOneLine) {
  const std::string serial = "rtu:" + (dir / "ttyUSB0").string();
  const struct {
    std::string first, second;
  } cases[] = {
      {"tcp:127.0.0.1:502", "tcp:localhost:502"},
      {"tcp:127.0.0.1:502", "tcp:127.0.0.1:0502"},
      {serial, "rtu:" + (dir / "by-id" / "usb-adapter").string()},
      {serial, "rtu:" + (dir / "by-id" / ".." / "ttyUSB0").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " and " + c.second);
    try {
      parse_site(two_devices(c.first, c.second, 1), "");
      ADD_FAILURE() << "one unit taken as two devices";
    } catch (const ConfigError& e) {
      // The message quotes both spellings, since the reader of the configuration could not
      // otherwise see why two different links clash.
      EXPECT_THAT(e.what(), HasSubstr("devices[1].slave: 1 is already devices[0]'s on " + c.first +
                                      ", the line " + c.second + " reaches too"));
    }
    const SiteConfig two_units = parse_site(two_devices(c.first, c.second, 2), "");
    EXPECT_EQ(two_units.devices[0].line, two_units.devices[1].line);
    EXPECT_EQ(two_units.devices[1].link.text(), c.second) << "messages keep the spelling";
  }
}

// Both devices have slave 1, so parse_site returning at all is half of the check; had the links
// been merged, it would throw. ttyUSB1 is not created by SetUp, which shows that a device path
// need not exist to be compared.
TEST_F(OneUnitOneLine, OtherAddressesAndPortsAreOtherLines) {
  const struct {
    std::string first, second;
  } cases[] = {
      {"tcp:127.0.0.1:502", "tcp:127.0.0.2:502"},
      {"tcp:127.0.0.1:502", "tcp:localhost:503"},
      {"rtu:" + (dir / "ttyUSB0").string(), "rtu:" + (dir / "ttyUSB1").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " and " + c.second);
    const SiteConfig site = parse_site(two_devices(c.first, c.second, 1), "");
    EXPECT_NE(site.devices[0].line, site.devices[1].line);
  }
}
