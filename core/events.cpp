/*
 * Gives the device states their names and passes the core's events on to the sinks. EventHub is
 * itself an EventSink, so the core can treat many receivers as one; sinks are called on the thread
 * that brought the event, in the order of their places. Adding, swapping and removing all go
 * through replace.
 */
#include "core/events.h"

#include <algorithm>
#include <mutex>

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
  if (sink) replace(nullptr, std::move(sink));
}

bool EventHub::empty() const {
  const std::shared_lock<std::shared_mutex> lock(mutex_);
  return sinks_.empty();
}

std::shared_ptr<EventSink> EventHub::replace(const std::shared_ptr<EventSink>& old,
                                             std::shared_ptr<EventSink> next) {
  // Waits until the events and queries that hold the lock shared are through. A sink must
  // therefore not call replace from its own on_round or on_alarm, as it would wait for itself.
  const std::unique_lock<std::shared_mutex> lock(mutex_);
  const auto place = old ? std::find(sinks_.begin(), sinks_.end(), old) : sinks_.end();
  if (place == sinks_.end()) {
    if (next) sinks_.push_back(std::move(next));
  } else if (next) {
    *place = std::move(next);
  } else {
    sinks_.erase(place);
  }
  // The caller's pointer keeps the removed sink alive past the lock, so its destructor does not
  // run while events are held up.
  return old;
}

bool EventHub::wants_values() const {
  const std::shared_lock<std::shared_mutex> lock(mutex_);
  return std::any_of(sinks_.begin(), sinks_.end(),
                     [](const auto& sink) { return sink->wants_values(); });
}

void EventHub::on_round(const RoundEvent& event) {
  const std::shared_lock<std::shared_mutex> lock(mutex_);
  for (const auto& sink : sinks_) sink->on_round(event);
}

void EventHub::on_alarm(const AlarmEvent& event) {
  const std::shared_lock<std::shared_mutex> lock(mutex_);
  for (const auto& sink : sinks_) sink->on_alarm(event);
}

void EventHub::on_alarm_ack(const AlarmAckEvent& event) {
  for (const auto& sink : sinks_) sink->on_alarm_ack(event);
}

void EventHub::on_state(const StateEvent& event) {
  const std::shared_lock<std::shared_mutex> lock(mutex_);
  for (const auto& sink : sinks_) sink->on_state(event);
}

void EventHub::on_power(const PowerEvent& event) {
  for (const auto& sink : sinks_) sink->on_power(event);
}

void EventHub::on_command(const CommandEvent& event) {
  const std::shared_lock<std::shared_mutex> lock(mutex_);
  for (const auto& sink : sinks_) sink->on_command(event);
}
