#include "mqtt/outbox.h"

#include <algorithm>

Outbox::Outbox(std::size_t alarm_capacity, std::size_t result_capacity, std::size_t max_in_flight)
    : capacity_{0, result_capacity, 0, alarm_capacity, 0}, max_in_flight_(max_in_flight) {}

bool Outbox::put_latest(Kind kind, OutMessage message) {
  Latest& latest = latest_[index(kind)];
  const auto [it, added] = latest.messages.try_emplace(message.topic);
  if (added) latest.order.push_back(message.topic);
  it->second = std::move(message);
  return !added;
}

bool Outbox::put_queued(Kind kind, OutMessage message, std::vector<std::int64_t>* gave_way) {
  std::deque<OutMessage>& queue = queued_[index(kind)];
  const std::size_t capacity = std::max<std::size_t>(capacity_[index(kind)], 1);
  const auto give_way = [&](const OutMessage& gone) {
    if (gave_way != nullptr && gone.kept != 0) gave_way->push_back(gone.kept);
  };
  bool dropped = false;
  // What the library holds counts against the bound too.
  while (!queue.empty() && queue.size() + flying_[index(kind)] >= capacity) {
    give_way(queue.front());
    queue.pop_front();
    dropped = true;
  }
  if (queue.size() + flying_[index(kind)] >= capacity) {  // all of it is in flight
    give_way(message);
    return true;
  }
  queue.push_back(std::move(message));
  return dropped;
}

std::optional<Outbox::Taken> Outbox::take() {
  if (in_flight_.size() >= max_in_flight_) return std::nullopt;
  for (std::size_t i = 0; i < kKinds; ++i) {
    const Kind kind = static_cast<Kind>(i);
    if (keyed(kind)) {
      Latest& latest = latest_[i];
      if (latest.order.empty()) continue;
      const auto it = latest.messages.find(latest.order.front());
      Taken taken{kind, std::move(it->second)};
      latest.messages.erase(it);
      latest.order.pop_front();
      return taken;
    }
    if (queued_[i].empty()) continue;
    Taken taken{kind, std::move(queued_[i].front())};
    queued_[i].pop_front();
    return taken;
  }
  return std::nullopt;
}

void Outbox::give_back(Taken taken) {
  const std::size_t i = index(taken.kind);
  if (keyed(taken.kind)) {
    Latest& latest = latest_[i];
    const std::string topic = taken.message.topic;
    // A newer one put meanwhile stays where it is.
    if (latest.messages.try_emplace(topic, std::move(taken.message)).second) {
      latest.order.push_front(topic);
    }
    return;
  }
  queued_[i].push_front(std::move(taken.message));
}

void Outbox::handed(int mid, Kind kind, int qos, std::int64_t kept) {
  in_flight_[mid] = Flight{kind, qos, kept};
  ++flying_[index(kind)];
}

std::optional<Outbox::Kind> Outbox::delivered(int mid) {
  const auto it = in_flight_.find(mid);
  if (it == in_flight_.end()) return std::nullopt;
  const Kind kind = it->second.kind;
  --flying_[index(kind)];
  in_flight_.erase(it);
  return kind;
}

std::int64_t Outbox::kept(int mid) const {
  const auto it = in_flight_.find(mid);
  return it == in_flight_.end() ? 0 : it->second.kept;
}

bool Outbox::empty() const {
  for (std::size_t i = 0; i < kKinds; ++i) {
    if (count(static_cast<Kind>(i)) != 0) return false;
  }
  return true;
}

std::size_t Outbox::connection_lost() {
  std::size_t lost = 0;
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (it->second.qos == 0) {
      --flying_[index(it->second.kind)];
      it = in_flight_.erase(it);
      ++lost;
    } else {
      ++it;
    }
  }
  return lost;
}

std::size_t Outbox::count(Kind kind) const {
  return waiting(kind) + flying_[index(kind)];
}

std::size_t Outbox::waiting(Kind kind) const {
  const std::size_t i = index(kind);
  return keyed(kind) ? latest_[i].messages.size() : queued_[i].size();
}
