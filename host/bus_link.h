#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/link.h"

// What carries one exchange over a bus: sends a request and waits for the
// unit's answer or a failure. Called only from the bus's worker thread.
class BusTransport {
 public:
  virtual ~BusTransport() = default;
  virtual ModbusReply exchange(const ModbusRequest& request) = 0;
  // Called from another thread: ends the exchange under way soon, and every
  // later one at once, as failed.
  virtual void interrupt() {}
};

// A bus shared by the devices on one line: one worker thread carries their
// requests one at a time and hands each answer to its client on that thread.
// A read that its client no longer wants when its turn comes is dropped; a
// write, once accepted, always goes out, and ahead of the waiting reads.
// The worker also runs tasks at their times between two exchanges (the start
// of a device's next round), so that a bus that polls wakes no other thread.
class BusLink final : public ModbusLink {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BusLink(std::unique_ptr<BusTransport> transport);
  // Drops the queued reads and stops the worker once it has sent the writes
  // still queued; a bus that has not done so within kStopGrace has its
  // transport interrupted, so that no unit can hold the stop up.
  ~BusLink() override;
  static constexpr std::chrono::milliseconds kStopGrace{300};
  BusLink(const BusLink&) = delete;
  BusLink& operator=(const BusLink&) = delete;

  void submit(ModbusClient& client, std::uint64_t ticket, const ModbusRequest& request) override;
  // The client's queued reads are dropped and its queued writes still sent,
  // with their answers to nobody. Waits while the worker is inside one of the
  // client's callbacks, unless called from that callback itself.
  void detach(ModbusClient& client) override;

  // Runs `task` on the worker at `when` (at once when it has passed), ahead
  // of the requests waiting then, in the place of the task `owner` had
  // waiting. A closing bus drops its waiting tasks.
  void call_at(const void* owner, Clock::time_point when, std::function<void()> task);
  // Drops the owner's waiting task; waits while the worker runs it, unless
  // called from that task itself.
  void cancel(const void* owner);

 private:
  struct Queued {
    ModbusClient* client;  // null once its client has gone
    std::uint64_t ticket;
    ModbusRequest request;
  };

  struct Timed {
    const void* owner;
    Clock::time_point when;
    std::function<void()> task;
  };

  void work();
  // Waits, under the lock, for a request, a task due or the stop.
  void wait_for_work(std::unique_lock<std::mutex>& lock);
  // The task due first; end() when none waits.
  std::vector<Timed>::iterator first_task();
  Queued take_next();
  template <typename Call>
  bool call_client(std::unique_lock<std::mutex>& lock, Call call);

  std::unique_ptr<BusTransport> transport_;
  std::mutex mutex_;
  std::condition_variable work_queued_;
  std::condition_variable callback_ended_;
  std::condition_variable worker_ended_;
  std::vector<Queued> queue_;        // a vector: a deque would allocate for each request
  std::vector<Timed> timed_;         // at most one per owner
  const void* running_ = nullptr;    // the owner whose task the worker runs
  ModbusClient* in_hand_ = nullptr;  // the client of the exchange the worker carries
  bool calling_ = false;             // the worker is inside a callback of in_hand_
  bool stopping_ = false;
  bool ended_ = false;  // the worker has left its loop
  std::thread worker_;  // started last, once everything above is in place
};
