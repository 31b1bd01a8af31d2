#include "core/settings_report.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include <json/writer.h>

namespace {

struct Scheme {
  long b_mode;
  const char* text;
};
constexpr Scheme kSchemes[] = {
    {1, "alarm codes of scheme 1"},
    {2, "alarm codes of scheme 2"},
    {3, "alarm codes of scheme 3 (no codes: its alarm round sends no checks)"},
};

const char* const kTopMembers[] = {"appSetting", "thresholdSetting"};
const char* const kAppMembers[] = {"b_mode"};

const Json::Value* present(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  const Json::Value* value = object.find(key, key + std::char_traits<char>::length(key));
  return value != nullptr && !value->isNull() ? value : nullptr;
}

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  writer["precision"] = 15;  // 2.9, not 2.8999999999999999
  return Json::writeString(writer, value);
}

template <std::size_t N>
void warn_unread(const Json::Value& object, const char* const (&read)[N], const std::string& prefix,
                 std::vector<std::string>& warnings) {
  std::string reads;
  for (const char* name : read) reads += (reads.empty() ? "" : " and ") + prefix + name;
  for (const std::string& key : object.getMemberNames()) {
    if (std::find(std::begin(read), std::end(read), key) != std::end(read)) continue;
    warnings.push_back("settings member \"" + prefix + key +
                       "\" is not read by the plug-in; it reads " + reads);
  }
}

}  // namespace

SettingsReport report_settings(const Json::Value& settings) {
  SettingsReport report;
  if (!settings.isObject()) return report;
  warn_unread(settings, kTopMembers, "", report.warnings);
  long b_mode = 1;
  std::string given;  // how the document gives b_mode, when it does
  if (const Json::Value* app = present(settings, "appSetting")) {
    if (!app->isObject()) {
      report.warnings.push_back(
          "settings member \"appSetting\" is not an object; the plug-in does not read it");
    } else {
      warn_unread(*app, kAppMembers, "appSetting.", report.warnings);
      const Json::Value* mode = present(*app, "b_mode");
      // An array or an object the device refuses outright.
      if (mode != nullptr && !mode->isArray() && !mode->isObject()) {
        const std::string text = mode->asString();
        b_mode = std::strtol(text.c_str(), nullptr, 10);
        b_mode = std::clamp<long>(b_mode, INT32_MIN, INT32_MAX);
        given = compact(*mode);
        if (given != std::to_string(b_mode)) given += ", read as " + std::to_string(b_mode);
      }
    }
  }
  const auto* scheme = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                                    [&](const Scheme& s) { return s.b_mode == b_mode; });
  if (scheme == std::end(kSchemes)) {
    report.scheme = "alarm codes of the fallback scheme (b_mode " + given + ")";
  } else {
    report.scheme = scheme->text;
    if (!given.empty() && given != std::to_string(b_mode)) {
      report.scheme += " (b_mode " + given + ")";
    }
  }
  if (const Json::Value* thresholds = present(settings, "thresholdSetting")) {
    if (b_mode != 3) {
      report.warnings.push_back(
          "settings member \"thresholdSetting\" is read only in scheme 3 (b_mode 3)");
    } else if (!thresholds->isObject() && !thresholds->isArray()) {
      report.warnings.push_back(
          "settings member \"thresholdSetting\" is not an object; the plug-in takes no "
          "signals from it");
    }
  }
  return report;
}

void print_settings_report(const std::string& label, const Json::Value& settings) {
  const SettingsReport report = report_settings(settings);
  std::string lines = label + ": " + report.scheme + "\n";
  for (const std::string& warning : report.warnings) lines += label + ": " + warning + "\n";
  std::cerr << lines << std::flush;
}
