#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// One message for the broker.
struct OutMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  std::int64_t kept = 0;  // its key where it is kept across restarts; 0: not kept
};

// What waits for the broker and what the client library holds for it. Two
// rules keep it bounded: a device's values and states are kept only in their
// latest form (a newer one replaces the one not yet sent), and alarm events and
// command results wait in bounded queues that give up their oldest entry when
// full. At most `max_in_flight` messages are with the library at a time.
//
// Not thread-safe: its owner holds one lock around every call.
class Outbox {
 public:
  // In the order they go out: the host's own state first, a device's values last.
  enum class Kind { host, result, state, alarm, values };
  static constexpr std::size_t kKinds = 5;

  Outbox(std::size_t alarm_capacity, std::size_t result_capacity, std::size_t max_in_flight);

  // Values and states: keyed by topic. True when an unsent one was replaced.
  bool put_latest(Kind kind, OutMessage message);
  // Alarm events and command results, in order. True when the queue was full
  // and its oldest entry gave way; the keys of kept messages that gave way
  // (the new one's too when all of the queue is in flight) go to `gave_way`.
  bool put_queued(Kind kind, OutMessage message, std::vector<std::int64_t>* gave_way = nullptr);

  struct Taken {
    Kind kind;
    OutMessage message;
  };
  // The next message to hand to the library, or none when nothing waits or
  // `max_in_flight` are already out.
  std::optional<Taken> take();
  // The library would not take it now: it goes first again.
  void give_back(Taken taken);
  // The library took it under `mid`.
  void handed(int mid, Kind kind, int qos, std::int64_t kept = 0);
  // The library reports it sent (QoS 0) or acknowledged (QoS 1 and 2): its
  // kind, or none for a mid the outbox does not hold.
  std::optional<Kind> delivered(int mid);
  // The key of the kept message the library holds under `mid`; 0 for none.
  std::int64_t kept(int mid) const;
  // The connection broke: what went out at QoS 0 is lost; QoS 1 and 2 stay
  // with the library, which sends them again on the next connection. Returns
  // how many were lost.
  std::size_t connection_lost();

  // Waiting in the outbox and with the library, of one kind.
  std::size_t count(Kind kind) const;
  // Waiting in the outbox alone, of one kind.
  std::size_t waiting(Kind kind) const;
  std::size_t in_flight() const { return in_flight_.size(); }
  // Nothing waits and nothing is with the library.
  bool empty() const;

 private:
  struct Latest {
    std::deque<std::string> order;  // topics, first put first
    std::unordered_map<std::string, OutMessage> messages;
  };
  struct Flight {
    Kind kind;
    int qos;
    std::int64_t kept;
  };
  static bool keyed(Kind kind) {
    return kind == Kind::host || kind == Kind::state || kind == Kind::values;
  }
  static std::size_t index(Kind kind) { return static_cast<std::size_t>(kind); }

  std::size_t capacity_[kKinds];
  std::size_t max_in_flight_;
  Latest latest_[kKinds];
  std::deque<OutMessage> queued_[kKinds];
  std::unordered_map<int, Flight> in_flight_;
  std::size_t flying_[kKinds] = {};
};
