#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "host/link.h"

// A link whose answers come from whoever drives it (a test, a benchmark, a
// demonstration). It records every request and keeps the unanswered ones in
// order; answering one delivers it to its client on the calling thread.
class ScriptedLink : public ModbusLink {
 public:
  struct Pending {
    ModbusClient* client;
    std::uint64_t ticket;
    ModbusRequest request;
  };

  void submit(ModbusClient& client, std::uint64_t ticket, const ModbusRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    pending_.push_back({&client, ticket, request});
  }

  void detach(ModbusClient& client) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const Pending& p) { return p.client == &client; }),
                   pending_.end());
  }

  std::vector<ModbusRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }
  bool has_pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !pending_.empty();
  }
  // The oldest unanswered request; call only when has_pending().
  ModbusRequest next() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.front().request;
  }

  // Answers the oldest unanswered request with `reply`. Returns false when
  // none is pending.
  bool answer(const ModbusReply& reply) {
    Pending p;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.empty()) return false;
      p = pending_.front();
      pending_.pop_front();
    }
    p.client->receive(p.ticket, p.request, reply);
    return true;
  }
  bool answer_registers(std::vector<std::uint16_t> registers) {
    ModbusReply reply;
    reply.registers = std::move(registers);
    return answer(reply);
  }
  bool answer_bits(std::vector<std::uint8_t> bits) {
    ModbusReply reply;
    reply.bits = std::move(bits);
    return answer(reply);
  }
  // Answers a write as a unit does: the address and the written value echoed.
  bool answer_echo(std::uint16_t address, std::uint16_t value) {
    ModbusReply reply;
    reply.echo = {address, value};
    return answer(reply);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ModbusRequest> requests_;
  std::deque<Pending> pending_;
};
