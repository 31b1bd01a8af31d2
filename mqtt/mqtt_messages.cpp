#include "mqtt/mqtt_messages.h"

#include "core/round_values.h"

std::optional<unsigned> Topics::command_device(const std::string& topic) const {
  const std::string head = prefix_ + "/";
  const std::string tail = "/command";
  if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  const std::string id = topic.substr(head.size(), topic.size() - head.size() - tail.size());
  // Digits only, no leading zero, within 32 bits: the way the host writes it.
  if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos ||
      (id.size() > 1 && id[0] == '0')) {
    return std::nullopt;
  }
  const unsigned long long number = std::stoull(id);
  if (number > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<unsigned>(number);
}

std::string values_payload(const RoundEvent& event) {
  static const Json::Value kNone;
  return compact_json(
      round_values(event.device, event.time, event.snapshot ? *event.snapshot : kNone));
}

std::string alarm_payload(const AlarmEvent& event) {
  Json::Value message(Json::objectValue);
  message["data_id"] = event.device.data_id;
  message["time"] = event.time.text;
  message["event"] = event.begin ? "begin" : "end";
  message["code"] = event.code;
  message["category"] = event.category;
  message["name"] = event.name;
  return compact_json(message);
}

std::string result_payload(const Json::Value& id, int result, const std::string& reason) {
  Json::Value message(Json::objectValue);
  message["id"] = id;
  message["result"] = result;
  message["reason"] = reason;
  return compact_json(message);
}
