#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/controller.h"
#include "host/device.h"

// Says which request an exchange carried: "read input registers 1..65".
std::string describe(const ModbusRequest& request);

// The controller of the one-device commands: keeps the outcome of each
// exchange and each completed round for the command to wait on.
class WatchController : public VornController {
 public:
  struct Outcome {
    enum class Kind { answered, failed, round_completed };
    Kind kind;
    ModbusRequest request;  // answered, failed
    ModbusReply reply;      // failed
  };

  // The next outcome not yet taken; none when the deadline passes first.
  std::optional<Outcome> next(std::chrono::steady_clock::time_point deadline);

  bool StoreHistory(const VornVDevice& device, const unsigned char* data, unsigned length) override;
  void OnExchangeDone(const VornVDevice& device, const ModbusRequest& request) override;
  void OnExchangeFailed(const VornVDevice& device, const ModbusRequest& request,
                        const ModbusReply& reply) override;

 private:
  void push(Outcome outcome);

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Outcome> outcomes_;
};

// The controller of `vornhost replay`: keeps the checks of the last round.
class ReplayController : public VornController {
 public:
  bool CheckBatch(const VornVDevice& device, const std::vector<rule_value>& batch) override;
  std::vector<rule_value> take_checks();

 private:
  std::vector<rule_value> checks_;
};
