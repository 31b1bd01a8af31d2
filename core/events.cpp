#include "core/events.h"

const char* to_string(DeviceState state) {
  switch (state) {
    case DeviceState::waiting:
      return "waiting";
    case DeviceState::online:
      return "online";
    case DeviceState::offline:
      return "offline";
  }
  return "unknown";
}

void EventHub::add(std::shared_ptr<EventSink> sink) {
  if (sink) sinks_.push_back(std::move(sink));
}

bool EventHub::wants_snapshot() const {
  for (const auto& sink : sinks_) {
    if (sink->wants_snapshot()) return true;
  }
  return false;
}

void EventHub::on_round(const RoundEvent& event) {
  for (const auto& sink : sinks_) sink->on_round(event);
}

void EventHub::on_alarm(const AlarmEvent& event) {
  for (const auto& sink : sinks_) sink->on_alarm(event);
}

void EventHub::on_alarm_ack(const AlarmAckEvent& event) {
  for (const auto& sink : sinks_) sink->on_alarm_ack(event);
}

void EventHub::on_state(const StateEvent& event) {
  for (const auto& sink : sinks_) sink->on_state(event);
}

void EventHub::on_command(const CommandEvent& event) {
  for (const auto& sink : sinks_) sink->on_command(event);
}
