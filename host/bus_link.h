#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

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
class BusLink final : public ModbusLink {
 public:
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

 private:
  struct Queued {
    ModbusClient* client;  // null once its client has gone
    std::uint64_t ticket;
    ModbusRequest request;
  };

  void work();
  Queued take_next();
  template <typename Call>
  bool call_client(std::unique_lock<std::mutex>& lock, Call call);

  std::unique_ptr<BusTransport> transport_;
  std::mutex mutex_;
  std::condition_variable work_queued_;
  std::condition_variable callback_ended_;
  std::condition_variable worker_ended_;
  std::deque<Queued> queue_;
  ModbusClient* in_hand_ = nullptr;  // the client of the exchange the worker carries
  bool calling_ = false;             // the worker is inside a callback of in_hand_
  bool stopping_ = false;
  bool ended_ = false;  // the worker has left its loop
  std::thread worker_;  // started last, once everything above is in place
};
