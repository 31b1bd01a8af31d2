#pragma once

#include <string>
#include <vector>

#include <json/value.h>

// What the device will make of its settings document, told to the engineer
// at start: the settings go to the device unchanged, as the monitoring host
// hands them over, and the device takes a misspelt member or an unknown
// b_mode without a word.
struct SettingsReport {
  std::string scheme;                 // "alarm codes of scheme 1"
  std::vector<std::string> warnings;  // "settings member \"bmode\" ..."
};

// Reads the settings as the KR40 device reads them (b_mode as atoi reads its
// text; thresholdSetting in scheme 3 only).
SettingsReport report_settings(const Json::Value& settings);

// Prints the report on standard error, each line naming the device: "device 1: ...".
void print_settings_report(const std::string& label, const Json::Value& settings);
