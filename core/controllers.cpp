/*
 * Gives the host two controllers that hand what it reports to a command, and a text form of a
 * request for messages. The watching one queues outcomes under a mutex, so callbacks and the
 * waiting command may be on different threads, and gives them out oldest first. The replaying one
 * only holds the latest batch of checks until it is taken.
 */
#include "core/controllers.h"

#include <utility>

namespace {

struct FunctionName {
  ModbusFunction function;
  const char* name;
};
constexpr FunctionName kFunctionNames[] = {
    {ModbusFunction::read_coils, "read coils"},
    {ModbusFunction::read_discrete_inputs, "read discrete inputs"},
    {ModbusFunction::read_holding_registers, "read holding registers"},
    {ModbusFunction::read_input_registers, "read input registers"},
    {ModbusFunction::write_single_coil, "write coil"},
    {ModbusFunction::write_single_register, "write register"},
    {ModbusFunction::write_multiple_registers, "write registers"},
};

}  // namespace

// Starts from the bare function number, which stays for a function the table lacks. The range is
// inclusive: address 1 with count 65 reads "1..65".
std::string describe(const ModbusRequest& request) {
  std::string text = "function " + std::to_string(static_cast<int>(request.function));
  for (const FunctionName& row : kFunctionNames) {
    if (row.function == request.function) text = row.name;
  }
  text += " " + std::to_string(request.address);
  if (request.count > 1) text += ".." + std::to_string(request.address + request.count - 1);
  return text + " of slave " + std::to_string(request.slave);
}

std::optional<WatchController::Outcome> WatchController::next(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers spurious wake-ups and outcomes queued before the call, so one already
  // waiting is returned even when the deadline has passed.
  if (!arrived_.wait_until(lock, deadline, [this] { return !outcomes_.empty(); })) {
    return std::nullopt;
  }
  Outcome outcome = std::move(outcomes_.front());
  outcomes_.pop_front();
  return outcome;
}

void WatchController::push(Outcome outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.push_back(std::move(outcome));
  }
  // Notified after the lock is released, so a woken waiter need not block on it.
  arrived_.notify_all();
}

// Serves only as the sign that a round is complete; the record itself is not kept.
bool WatchController::StoreHistory(const VornVDevice&, const unsigned char*, unsigned) {
  push({Outcome::Kind::round_completed, {}, {}});
  return true;
}

void WatchController::OnExchangeDone(const VornVDevice&, const ModbusRequest& request) {
  push({Outcome::Kind::answered, request, {}});
}

void WatchController::OnExchangeFailed(const VornVDevice&, const ModbusRequest& request,
                                       const ModbusReply& reply) {
  push({Outcome::Kind::failed, request, reply});
}

// Each batch replaces the one before. `checks_` has no lock, so this and take_checks must not run
// at the same time.
bool ReplayController::CheckBatch(const VornVDevice&, const std::vector<rule_value>& batch) {
  checks_ = batch;
  return false;
}

std::vector<rule_value> ReplayController::take_checks() {
  // Leaves an empty list behind, so a second call without a new batch returns nothing.
  return std::exchange(checks_, {});
}
