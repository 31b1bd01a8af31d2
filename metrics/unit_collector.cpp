/*
 * Shows the units' own values under names and base units derived from their profiles. The
 * constructor turns each profile into a fixed list of numbers and switches; round() stores each
 * device's latest reading in the order of those lists, and a scrape copies the readings of online
 * devices. Families are then found by index, so lists and readings must keep the same order.
 * mutex_ guards the readings; the types are filled in by the constructor and just read afterwards,
 * so they need no lock. Scrapes point into them, so the collector must outlive its scrapes.
 */
#include "metrics/unit_collector.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include "core/config.h"
#include "core/round_values.h"
#include "metrics/families.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A unit as the profile writes it, and the base unit of its metric.
struct BaseUnit {
  std::string_view unit;
  const char* suffix;
  // The profile's value times this is the value in the base unit.
  double factor;
};
// Prometheus names use base units, so 2.5 kWh is shown as 9000000 joules and 45 % as a ratio of
// 0.45. A unit missing here makes the constructor throw for a numeric value that uses it.
constexpr BaseUnit kBaseUnits[] = {
    {"°C", "celsius", 1},    {"%", "ratio", 0.01},     {"V", "volts", 1},
    {"A", "amperes", 1},     {"W", "watts", 1},        {"kW", "watts", 1e3},
    {"Wh", "joules", 3600},  {"kWh", "joules", 3.6e6}, {"s", "seconds", 1},
    {"min", "seconds", 60},  {"h", "seconds", 3600},   {"Pa", "pascals", 1},
    {"kPa", "pascals", 1e3}, {"bar", "pascals", 1e5},  {"g/kg", "ratio", 1e-3},
    {"Hz", "hertz", 1},
};

// Compares the text exactly, case included; null when no row matches.
const BaseUnit* base_unit_of(std::string_view unit) {
  for (const BaseUnit& row : kBaseUnits) {
    if (row.unit == unit) return &row;
  }
  return nullptr;
}

// A factor of 0.01 takes two more decimals, one of 3600 leaves whole numbers.
int places_of(int decimals, double factor) {
  // The decimal point moves by the factor's power of ten, rounded: 1 decimal in g/kg (0.001) gives
  // 4 places, and 1 decimal in min (60, log10 about 1.78, so 2) gives -1, raised to 0.
  return std::max(0, decimals - static_cast<int>(std::lround(std::log10(factor))));
}

// Removes the binary noise a factor brings in, so that 45.3 % comes out as 0.453 and not with a
// tail of stray digits.
double rounded(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

// The id as the stem of a metric name. A one-letter word joins the word before
// it (chilled_water_b_inlet -> chilled_waterb_inlet): Prometheus's linter
// reads a lone "b", "m", "h", "d" or "s" as an abbreviated unit.
std::string metric_stem(const std::string& id) {
  std::string stem;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // True for an underscore followed by exactly one letter and then another underscore or the
    // end: "pump_a" becomes "pumpa", while "zone_1" stays, as a digit is no letter. The cast is
    // needed because std::isalpha is undefined for negative char values.
    const bool lone_letter = id[i] == '_' && i + 1 < id.size() &&
                             std::isalpha(static_cast<unsigned char>(id[i + 1])) &&
                             (i + 2 == id.size() || id[i + 2] == '_');
    if (!lone_letter) stem += id[i];
  }
  return stem;
}

// Null when the key is absent, which lets callers tell a missing value from one that is present.
const Json::Value* member(const Json::Value& values, const std::string& key) {
  return values.find(key.data(), key.data() + key.size());
}

}  // namespace

UnitCollector::UnitCollector(const DeviceProfiles& profiles) {
  for (const auto& [device_type, profile] : profiles) {
    // A type without a profile gets no entry, and round() then ignores its devices.
    if (!profile) continue;
    Type& type = types_[device_type];
    type.profile = profile;
    type.prefix = device_type + "_";
    for (const ProfileValue& value : profile->values) {
      if (!value.is_number()) {
        // Of the values that are not numbers, those with a state "on" become 1/0 gauges; the
        // others have no metric.
        const bool on_off = std::any_of(value.states.begin(), value.states.end(),
                                        [](const TextId& state) { return state.second == "on"; });
        if (on_off) {
          type.switches.push_back({value.id, type.prefix + metric_stem(value.id) + "_on",
                                   value.name + ": 1 on, 0 off."});
        }
        continue;
      }
      // A value without a unit takes its suffix, possibly empty, from the profile and keeps the
      // factor 1; one with a unit has both replaced from the table.
      std::string suffix = value.prom_unit;
      double factor = 1;
      if (!value.unit.empty()) {
        const BaseUnit* base = base_unit_of(value.unit);
        if (base == nullptr) {
          throw ConfigError("the profile of " + device_type + ": value " + value.id +
                            ": no Prometheus base unit for \"" + value.unit + "\"");
        }
        suffix = base->suffix;
        factor = base->factor;
      }
      const bool total = value.state_class == "total_increasing";
      Number number;
      number.id = value.id;
      // For a type "ac", an id "energy" in kWh that is total_increasing becomes
      // "ac_energy_joules_total". The "_total" comes last, as Prometheus expects of counters.
      number.name = type.prefix + metric_stem(value.id) + (suffix.empty() ? "" : "_" + suffix) +
                    (total ? "_total" : "");
      number.help = value.name + (suffix.empty() ? "." : ", in " + suffix + ".");
      number.type = total ? MetricType::Counter : MetricType::Gauge;
      number.factor = factor;
      number.places = places_of(value.decimals, factor);
      type.numbers.push_back(std::move(number));
    }
  }
}

// Converts the whole reading before taking the lock, so that scrapes wait just for the final move.
void UnitCollector::round(const RoundEvent& event) {
  if (event.snapshot == nullptr) return;  // the round before it stands
  const auto found = types_.find(event.device.type);
  if (found == types_.end()) return;
  const Type& type = found->second;
  const Json::Value message =
      profiled_values(*type.profile, event.device, event.time, *event.snapshot);
  const Json::Value& values = message["values"];
  Reading reading;
  for (const Number& number : type.numbers) {
    const Json::Value* value = member(values, number.id);
    if (value != nullptr && value->isNumeric()) {
      reading.numbers.emplace_back(rounded(value->asDouble() * number.factor, number.places));
    } else {
      // An empty entry holds the place of a missing or non-numeric value; skipping it would shift
      // the later numbers onto the wrong families.
      reading.numbers.emplace_back();
    }
  }
  for (const Switch& s : type.switches) {
    const Json::Value* value = member(values, s.id);
    const std::string state = value != nullptr && value->isString() ? value->asString() : "";
    // Any state other than "on" and "off", a missing one included, stays empty and gives no
    // sample, not a 0.
    reading.switches.push_back(state == "on"    ? std::optional<bool>(true)
                               : state == "off" ? std::optional<bool>(false)
                                                : std::nullopt);
  }
  for (const Json::Value& id : message["alarms"]) {
    // Ids the profile does not know are dropped. The pointers kept lead into the profile, which
    // the type holds on to.
    if (const ProfileAlarm* alarm = type.profile->alarm_by_id(id.asString())) {
      reading.active.push_back(alarm);
    }
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the device's reading as a whole, so values of two rounds do not mix.
  readings_[event.device.data_id] = std::move(reading);
}

// The result points into `devices` and into types_, so both must outlive it; the readings
// themselves are copied under one lock.
UnitCollector::Scrape UnitCollector::scrape(const std::vector<DeviceStatus>& devices) const {
  Scrape scrape;
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [device_type, type] : types_) {
    Scrape::Shown shown{&type, {}};
    for (const DeviceStatus& status : devices) {
      // Devices that are not online are left out, so a stale last reading is not shown as current.
      if (status.device.type != device_type || status.state != DeviceState::online) continue;
      const auto reading = readings_.find(status.device.data_id);
      if (reading != readings_.end()) shown.readings.emplace_back(&status.device, reading->second);
    }
    // Types with no device to show are dropped here, and next() need not visit them.
    if (!shown.readings.empty()) scrape.shown_.push_back(std::move(shown));
  }
  return scrape;
}

void UnitCollector::collect(const std::vector<DeviceStatus>& devices,
                            std::vector<MetricFamily>& families) const {
  Scrape all = scrape(devices);
  for (MetricFamily family; all.next(family);) families.push_back(std::move(family));
}

bool UnitCollector::Scrape::next(MetricFamily& family) {
  for (; type_ < shown_.size(); ++type_, family_ = 0) {
    const Type& type = *shown_[type_].type;
    // The 2 stands for the two alarm families after the numbers and switches: with 3 numbers and 1
    // switch, indexes 0 to 2 are numbers, 3 the switch, 4 the alarm count and 5 the single alarms.
    while (family_ < type.numbers.size() + type.switches.size() + 2) {
      // The cursor moves on before the check, so the next call resumes after this family; one
      // without samples is skipped and not returned.
      family = Scrape::family(shown_[type_], family_++);
      if (!family.metric.empty()) return true;
    }
  }
  return false;
}

MetricFamily UnitCollector::Scrape::family(const Shown& shown, std::size_t index) {
  const Type& type = *shown.type;
  if (index < type.numbers.size()) {
    const Number& number = type.numbers[index];
    MetricFamily family = metric_family(number.name, number.help, number.type);
    for (const auto& [device, reading] : shown.readings) {
      // Tests whether a value is there, not whether it is nonzero: a reading of 0 is shown.
      if (const auto& value = reading.numbers[index]) {
        family.metric.push_back(sample_of(number.type, device_labels(*device), *value));
      }
    }
    return family;
  }
  // From here on the index counts from the first switch.
  index -= type.numbers.size();
  if (index < type.switches.size()) {
    MetricFamily family =
        metric_family(type.switches[index].name, type.switches[index].help, MetricType::Gauge);
    for (const auto& [device, reading] : shown.readings) {
      if (const auto& on = reading.switches[index]) {
        family.metric.push_back(sample_of(MetricType::Gauge, device_labels(*device), *on ? 1 : 0));
      }
    }
    return family;
  }
  // Each shown device gets a sample, 0 when nothing is active, unlike the family below.
  if (index == type.switches.size()) {
    MetricFamily count = metric_family(type.prefix + "active_alarms",
                                       "Alarm inputs the unit reports active.", MetricType::Gauge);
    for (const auto& [device, reading] : shown.readings) {
      count.metric.push_back(sample_of(MetricType::Gauge, device_labels(*device),
                                       static_cast<double>(reading.active.size())));
    }
    return count;
  }
  // The last index. With no alarm active on any shown device the family stays empty, and next()
  // passes over it.
  MetricFamily active = metric_family(
      type.prefix + "alarm_active",
      "1 for each alarm input the unit reports active; absent while it is not.", MetricType::Gauge);
  for (const auto& [device, reading] : shown.readings) {
    for (const ProfileAlarm* alarm : reading.active) {
      std::vector<ClientMetric::Label> labels = device_labels(*device);
      labels.push_back({"alarm", alarm->id});
      labels.push_back({"category", alarm->category});
      active.metric.push_back(sample_of(MetricType::Gauge, std::move(labels), 1));
    }
  }
  return active;
}
