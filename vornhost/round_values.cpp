#include "vornhost/round_values.h"

#include <charconv>

#include <json/writer.h>

namespace {

// The snapshot's numbers are single-precision values widened to double
// (23.1 shows as 23.100000381469727); seven significant digits are all the
// unit's value holds.
double single_precision(double value) {
  char text[32];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 7);
  double rounded = value;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

}  // namespace

Json::Value round_values(const DeviceRef& device, const RoundTime& time,
                         const Json::Value& snapshot) {
  Json::Value message(Json::objectValue);
  message["time"] = time.text;
  message["data_id"] = device.data_id;
  Json::Value& values = message["values"] = Json::Value(Json::objectValue);
  if (!snapshot.isObject()) return message;
  const Json::Value& alerts = snapshot["AlertArray"];
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    const std::string key = it.name();
    if (it->isNumeric()) {
      values[key] = single_precision(it->asDouble());
    } else if (it->isString() && key == "开关机") {
      values[key] = *it;
    }
  }
  if (alerts.isObject()) {
    for (auto it = alerts.begin(); it != alerts.end(); ++it) values[it.name()] = it->asBool();
  }
  return message;
}

std::string compact_json(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  writer["precision"] = 15;
  return Json::writeString(writer, value);
}
