#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

#include "core/device_profile.h"
#include "core/events.h"

// The units' own values as metrics, named from their type's profile and kept
// from each device's last round with a document. Labelled data_id, link and
// slave; shown for a device only while it is online, so that a value the
// unit no longer sends is not shown as if it were measured now.
//
//   TYPE_ID_BASEUNIT for each number (a one-letter word of the id joined to
//     the word before it: kr40_phase_b_voltage -> kr40_phaseb_voltage_volts,
//     as the linter of the text format takes a lone "b" for bytes),
//     in the Prometheus base unit its unit
//     implies (kr40_return_air_temperature_celsius; % as a ratio, h as
//     seconds, kWh as joules, bar as pascals); a gauge, or a counter ending
//     in _total for a value that only grows (state class total_increasing);
//   TYPE_ID_on for a value with "on" and "off" states (kr40_power_on):
//     1 on, 0 off, absent while invalid;
//   TYPE_active_alarms: how many of the type's alarm inputs are active;
//   TYPE_alarm_active{alarm=ID,category=...} 1 for each active input, absent
//     while it is not: at most one series per active alarm, none on a site
//     where all is well.
class UnitCollector {
 public:
  // Throws ConfigError for a number whose unit has no base unit here.
  explicit UnitCollector(const DeviceProfiles& profiles);

  class Scrape;
  void round(const RoundEvent& event);
  // What a scrape shows of `devices`, copied now; `devices` and the collector
  // must outlive it, as its samples are labelled from them.
  Scrape scrape(const std::vector<DeviceStatus>& devices) const;
  // Every family of a scrape at once.
  void collect(const std::vector<DeviceStatus>& devices,
               std::vector<prometheus::MetricFamily>& families) const;

 private:
  struct Number {
    std::string id;
    std::string name;  // of the metric
    std::string help;
    prometheus::MetricType type;
    double factor;  // from the document's unit to the base unit
    int places;     // decimals of the scaled value
  };
  struct Switch {
    std::string id;
    std::string name;
    std::string help;
  };
  struct Type {
    std::shared_ptr<const DeviceProfile> profile;
    std::string prefix;  // "kr40_"
    std::vector<Number> numbers;
    std::vector<Switch> switches;
  };
  // A device's last values, in the order of its type's tables.
  struct Reading {
    std::vector<std::optional<double>> numbers;
    std::vector<std::optional<bool>> switches;
    std::vector<const ProfileAlarm*> active;
  };

  std::map<std::string, Type> types_;  // by device type
  mutable std::mutex mutex_;
  std::map<unsigned, Reading> readings_;  // by data id

 public:
  // The readings of one scrape, copied under the lock, and its families built
  // from the copy one at a time, so that no lock is held while they are
  // written out.
  class Scrape {
   public:
    // The next family with samples; false after the last.
    bool next(prometheus::MetricFamily& family);

   private:
    friend class UnitCollector;
    // A type's online devices with values, and their readings.
    struct Shown {
      const Type* type;
      std::vector<std::pair<const DeviceRef*, Reading>> readings;
    };
    // Of a type's families, its numbers', its switches', then its two of alarms.
    static prometheus::MetricFamily family(const Shown& shown, std::size_t index);

    std::vector<Shown> shown_;
    std::size_t type_ = 0;  // in shown_
    std::size_t family_ = 0;
  };
};
