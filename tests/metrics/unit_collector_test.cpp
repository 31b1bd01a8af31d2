// The units' values as metrics, named from a profile: base units, counters,
// the power state, the alarms, and what a device that is not online shows.

#include "metrics/unit_collector.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <prometheus/text_serializer.h>

#include "core/config.h"
#include "core/device_profile.h"
#include "core/round_values.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks how device rounds turn into Prometheus series. A small profile in JSON names the values
// and alarms, a round's document is turned into named values and given to the collector, and a
// list of device states then decides which devices the rendered text shows. The collector keeps
// the values between rounds, so several tests send it more than one before reading the text. The
// last tests cover a unit that is refused and run promtool over the metrics of the shipped
// profile.
const DeviceRef kFirst{5, "kr40", "tcp:127.0.0.1:1502", 1, "device 5"};
const DeviceRef kSecond{6, "kr40", "rtu:/dev/ttyUSB0", 7, "device 6"};
// The closing brace is left off on purpose: a test adds either "} 23.1" or further labels such as
// the alarm's. The labels repeat the fields of the device above and must change with them.
const std::string kFirstLabels = R"({data_id="5",link="tcp:127.0.0.1:1502",slave="1")";
const std::string kSecondLabels = R"({data_id="6",link="rtu:/dev/ttyUSB0",slave="7")";

// A unit of a few values: one of each kind of unit, name and state class.
constexpr const char* kProfile = R"({
  "type": "kr40", "model": "KR40",
  "values": [
    {"key": "回风温度当前值", "id": "return_air_temperature", "name": "Return-air temperature",
     "unit": "°C", "state_class": "measurement", "prom_unit": "celsius", "decimals": 1},
    {"key": "回风湿度当前值", "id": "return_air_humidity", "name": "Return-air humidity",
     "unit": "%", "state_class": "measurement", "prom_unit": "percent", "decimals": 1},
    {"key": "风机运行累计时间", "id": "fan_running_time", "name": "Fan running time",
     "unit": "h", "state_class": "total_increasing", "prom_unit": "hours", "decimals": 1},
    {"key": "吸气压力", "id": "phase_b_suction_pressure", "name": "Suction pressure",
     "unit": "bar", "state_class": "measurement", "prom_unit": "bar", "decimals": 1},
    {"key": "水流开关", "id": "flow_switch", "name": "Flow switch", "decimals": 0},
    {"key": "开关机", "id": "power", "name": "Power",
     "states": {"开机": "on", "关机": "off", "无效值": "invalid"}}
  ],
  "alarms": [
    {"key": "火警故障", "id": "fire_alarm", "name": "Fire alarm", "category": "safety"},
    {"key": "过滤网堵", "id": "filter_clogged", "name": "Filter clogged", "category": "airflow"}
  ],
  "commands": [{"id": "power", "name": "Power", "value": "power",
                "payloads": {"ON": "on", "OFF": "off"}}]
})";

// A syntax error fails the test with the reader's message but does not stop it; the caller goes on
// with whatever value was filled in.
Json::Value parse(const std::string& text) {
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// The map's key has to equal the type in the DeviceRef, as the profile is looked up by it.
DeviceProfiles profiles_of(const std::string& text) {
  return {{"kr40", std::make_shared<const DeviceProfile>(parse_device_profile(parse(text), "t"))}};
}

// A round's document as the device renders it: single-precision numbers
// widened to double, the power state as its text, the alarms as booleans.
Json::Value document(const char* power, bool fire) {
  // The keys must match the "key" texts of the profile exactly, for that is how a value finds its
  // id.
  Json::Value snapshot(Json::objectValue);
  // As a float, 23.1 widens to about 23.1000004. The tests expect a plain 23.1, so the noise has
  // to be rounded away by the profile's decimals.
  snapshot["回风温度当前值"] = static_cast<double>(231.0F / 10.0F);
  snapshot["回风湿度当前值"] = static_cast<double>(453.0F / 10.0F);
  snapshot["风机运行累计时间"] = static_cast<double>(120005.0F / 10.0F);
  // 5.2 widens to about 5.1999998, which as pascals would come out near 519999.98 and not 520000
  // if it were not rounded.
  snapshot["吸气压力"] = static_cast<double>(52.0F / 10.0F);
  snapshot["水流开关"] = 1.0;
  snapshot["开关机"] = power;
  snapshot["AlertArray"]["火警故障"] = fire;
  snapshot["AlertArray"]["过滤网堵"] = false;
  return snapshot;
}

// A round of `snapshot` as the core hands it, its values named by the kr40
// profile of `profiles`; none for a round in the same second (null).
RoundEvent round_of(const DeviceRef& device, const Json::Value* snapshot,
                    const DeviceProfiles& profiles) {
  const RoundTime time{1766052005, "2025-12-18 10:00:05"};
  // The values are named by the kr40 profile whatever the device's type is, and at() throws if
  // `profiles` has none. Without a snapshot the event carries a null pointer.
  return RoundEvent{device,
                    time,
                    nullptr,
                    0,
                    std::chrono::steady_clock::duration{},
                    snapshot ? std::make_shared<const RoundValues>(
                                   take_round_values(profiles.at("kr40"), time, *snapshot))
                             : nullptr};
}

// Fills in the device and its state alone; the other fields of a status keep their defaults. The
// order of the list is kept.
std::vector<DeviceStatus> statuses(std::initializer_list<std::pair<DeviceRef, DeviceState>> list) {
  std::vector<DeviceStatus> devices;
  for (const auto& [device, state] : list) {
    DeviceStatus status;
    status.device = device;
    status.state = state;
    devices.push_back(status);
  }
  return devices;
}

// Starts from an empty list of families, so a collector with nothing to show gives an empty text,
// which some tests compare with "".
std::string text_of(const UnitCollector& collector, const std::vector<DeviceStatus>& devices) {
  std::vector<prometheus::MetricFamily> families;
  collector.collect(devices, families);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// The numbers follow from the document: 45.3 % is 0.453, 12000.5 h times 3600 is 43201800 s, and
// 5.2 bar times 100000 is 520000 Pa.
TEST(UnitCollector, EachNumberInItsBaseUnitNamedFromItsId) {
  const DeviceProfiles profiles = profiles_of(kProfile);
  UnitCollector collector(profiles);
  const Json::Value snapshot = document("开机", false);
  collector.round(round_of(kFirst, &snapshot, profiles));
  const std::string text = text_of(collector, statuses({{kFirst, DeviceState::online}}));
  for (const std::string& line : std::vector<std::string>{
           "# TYPE kr40_return_air_temperature_celsius gauge",
           "kr40_return_air_temperature_celsius" + kFirstLabels + "} 23.1",
           // % as a ratio, with the two more decimals that takes
           "kr40_return_air_humidity_ratio" + kFirstLabels + "} 0.453",
           // a value that only grows is a counter; hours as seconds
           "# TYPE kr40_fan_running_time_seconds_total counter",
           "kr40_fan_running_time_seconds_total" + kFirstLabels + "} 43201800",
           // a lone letter joins the word before it; bar as pascals
           "kr40_phaseb_suction_pressure_pascals" + kFirstLabels + "} 520000",
           // no unit, no suffix
           "kr40_flow_switch" + kFirstLabels + "} 1",
           "kr40_power_on" + kFirstLabels + "} 1",
           "kr40_active_alarms" + kFirstLabels + "} 0",
       }) {
    // The newline pins the end of the value: without it "23.1" would also match 23.10000038.
    EXPECT_THAT(text, HasSubstr(line + "\n"));
  }
  // Neither alarm is active, so the name must not appear at all, not even in a HELP or TYPE line.
  EXPECT_THAT(text, Not(HasSubstr("kr40_alarm_active")));
}

// The count is there at 0 as well, so a device without alarms can be told from one that is not
// shown.
TEST(UnitCollector, AnAlarmHasASeriesOnlyWhileActiveAndTheCountFollows) {
  const DeviceProfiles profiles = profiles_of(kProfile);
  UnitCollector collector(profiles);
  // One list serves both scrapes: what changes between them is the first device's document, not
  // its state.
  const auto both = statuses({{kFirst, DeviceState::online}, {kSecond, DeviceState::online}});
  const Json::Value burning = document("开机", true);
  const Json::Value calm = document("开机", false);
  collector.round(round_of(kFirst, &burning, profiles));
  collector.round(round_of(kSecond, &calm, profiles));
  std::string text = text_of(collector, both);
  // The alarm's id and category from the profile follow the device's labels; its key in the
  // document does not appear.
  EXPECT_THAT(text, HasSubstr("kr40_alarm_active" + kFirstLabels +
                              R"(,alarm="fire_alarm",category="safety"} 1)" + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("kr40_alarm_active" + kSecondLabels)));
  EXPECT_THAT(text, HasSubstr("kr40_active_alarms" + kFirstLabels + "} 1\n"));
  EXPECT_THAT(text, HasSubstr("kr40_active_alarms" + kSecondLabels + "} 0\n"));
  // The alarm clears: its series goes.
  collector.round(round_of(kFirst, &calm, profiles));
  text = text_of(collector, both);
  // The second device never had an active alarm, so once the first one's clears no series of that
  // name is left.
  EXPECT_THAT(text, Not(HasSubstr("kr40_alarm_active")));
  EXPECT_THAT(text, HasSubstr("kr40_active_alarms" + kFirstLabels + "} 0\n"));
}

// One text of the power state and the sample it should give.
struct PowerCase {
  const char* what;
  const char* text;
  const char* shown;  // null: no series
};

void PrintTo(const PowerCase& c, std::ostream* os) {
  *os << c.what;
}

class PowerGauge : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerGauge, OneOnZeroOffNoneOtherwise) {
  const DeviceProfiles profiles = profiles_of(kProfile);
  UnitCollector collector(profiles);
  const Json::Value snapshot = document(GetParam().text, false);
  collector.round(round_of(kFirst, &snapshot, profiles));
  const std::string text = text_of(collector, statuses({{kFirst, DeviceState::online}}));
  // Null and "0" are different results: off is a sample of 0, while a state that is neither on nor
  // off leaves the series out.
  if (GetParam().shown) {
    EXPECT_THAT(text, HasSubstr("kr40_power_on" + kFirstLabels + "} " + GetParam().shown + "\n"));
  } else {
    EXPECT_THAT(text, Not(HasSubstr("kr40_power_on")));
    // Shows that the device itself was rendered, so the missing power series is not just an empty
    // scrape.
    EXPECT_THAT(text, HasSubstr("kr40_return_air_temperature_celsius" + kFirstLabels));
  }
}

// "invalid" is a text the profile's states list, "unknown_text" one they do not; both end without
// a series.
INSTANTIATE_TEST_SUITE_P(Cases, PowerGauge,
                         ::testing::Values(PowerCase{"on", "开机", "1"},
                                           PowerCase{"off", "关机", "0"},
                                           PowerCase{"invalid", "无效值", nullptr},
                                           PowerCase{"unknown_text", "待机", nullptr}),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(UnitCollector, ShowsOnlyOnlineDevicesAndKeepsTheLastDocumentThroughARoundWithout) {
  const DeviceProfiles profiles = profiles_of(kProfile);
  UnitCollector collector(profiles);
  const Json::Value snapshot = document("开机", true);
  collector.round(round_of(kFirst, &snapshot, profiles));
  // The event carries no values, and the collector must not take that as a reason to drop those it
  // holds.
  collector.round(round_of(kFirst, nullptr, profiles));  // a round in the same second
  EXPECT_THAT(text_of(collector, statuses({{kFirst, DeviceState::online}})),
              HasSubstr("kr40_return_air_temperature_celsius" + kFirstLabels + "} 23.1\n"));
  for (const DeviceState state : {DeviceState::offline, DeviceState::waiting}) {
    // The values are still held from the rounds above; the state alone hides them, along with the
    // HELP and TYPE lines.
    EXPECT_EQ(text_of(collector, statuses({{kFirst, state}})), "") << to_string(state);
  }
  // A device online without a round yet, or of a type without a profile, shows nothing.
  const DeviceRef other{8, "kr99", "rtu:/dev/ttyS0", 1, "device 8"};
  // The event does carry values, so what keeps this device out is its type, kr99, which the
  // collector has no profile for.
  collector.round(round_of(other, &snapshot, profiles));
  // The first device is not in this list and so is absent too, though its values are held: the
  // list passed in decides what is shown.
  EXPECT_EQ(
      text_of(collector, statuses({{kSecond, DeviceState::online}, {other, DeviceState::online}})),
      "");
}

TEST(UnitCollector, RefusesAUnitWithoutABaseUnit) {
  std::string profile = kProfile;
  // The match starts at the opening quote of "bar", and 5 is its length with both quotes.
  // Searching on into state_class picks the "unit" entry; "prom_unit" holds the same text but is
  // followed by decimals.
  profile.replace(profile.find("\"bar\", \"state_class\""), 5, "\"psi\"");
  try {
    // The error must come while this line runs, before any round or scrape. If it does not, the
    // next line fails the test.
    UnitCollector collector(profiles_of(profile));
    ADD_FAILURE() << "took psi";
  } catch (const ConfigError& e) {
    // The message has to name both the value's id and the unit, so that the faulty entry of a
    // profile can be found.
    EXPECT_THAT(e.what(), HasSubstr("value phase_b_suction_pressure: no Prometheus base unit "
                                    "for \"psi\""));
  }
}

// The shipped profile with every value and alarm input of a document set: the
// scrape passes promtool's check of names, units and types.
TEST(UnitCollector, TheShippedProfilesMetricsPassPromtool) {
  const auto profile =
      std::make_shared<const DeviceProfile>(read_device_profile(KR40_PROFILE_PATH));
  const DeviceProfiles profiles{{"kr40", profile}};
  UnitCollector collector(profiles);
  Json::Value snapshot(Json::objectValue);
  // Numbers get 1.5 and the others the text for on, so a value of either kind has something to
  // show.
  for (const ProfileValue& value : profile->values) {
    snapshot[value.key] = value.is_number() ? Json::Value(1.5) : Json::Value("开机");
  }
  // With every input active, the count must equal the number of alarms in the profile, and each id
  // and category goes through the check as a label.
  for (const ProfileAlarm& alarm : profile->alarms) snapshot["AlertArray"][alarm.key] = true;
  collector.round(round_of(kFirst, &snapshot, profiles));
  const std::string text = text_of(collector, statuses({{kFirst, DeviceState::online}}));
  EXPECT_THAT(text, HasSubstr("kr40_active_alarms" + kFirstLabels + "} " +
                              std::to_string(profile->alarms.size()) + "\n"));

  const auto dir = std::filesystem::path(::testing::TempDir()) / "unit_metrics";
  std::filesystem::create_directories(dir);
  // The stream closes at the end of the statement, so the whole text is on disk before the shell
  // opens it as input.
  std::ofstream(dir / "scraped.txt") << text;
  // 2>&1 comes after the output's redirection, so error messages land in the same file and can be
  // shown if the check fails.
  const std::string command = std::string(PROMTOOL_COMMAND) + " check metrics < " +
                              (dir / "scraped.txt").string() + " > " +
                              (dir / "promtool.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream said(dir / "promtool.txt");
  std::stringstream out;
  out << said.rdbuf();
  // A status of 0 means the command ran and found nothing to report; otherwise its own output
  // explains the failure.
  EXPECT_EQ(status, 0) << out.str();
}

}  // namespace
