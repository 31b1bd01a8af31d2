#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/link.h"
#include "host/rule_value.h"

class VornVDevice;

// The host's side of a device: threshold engine, publication, history. The
// threshold engine is small on purpose: it remembers the last state of each
// signal of each device and reports when an alarm begins and when it ends. A
// host program overrides the sinks.
class VornController {
 public:
  virtual ~VornController() = default;

  // Evaluates one round's checks of `device`. A signal is told apart by its
  // code and its name (several points may share a code). Returns true when an
  // alarm began or ended.
  virtual bool CheckBatch(const VornVDevice& device, const std::vector<rule_value>& batch);
  // Forgets the alarm states of a device that goes away.
  void Forget(const VornVDevice& device);

  virtual bool Publish(const VornVDevice& device, int data_id, const unsigned char* data,
                       unsigned length, bool flag);
  virtual bool StoreHistory(const VornVDevice& device, const unsigned char* data, unsigned length);
  virtual void OnAlarmBegin(const VornVDevice& device, const rule_value& check);
  virtual void OnAlarmEnd(const VornVDevice& device, const rule_value& check);
  // `device` took the answer to its latest request; called after its
  // process_payload returned.
  virtual void OnExchangeDone(const VornVDevice& device, const ModbusRequest& request);
  // A Modbus exchange of `device` failed; called before the device's on_error.
  virtual void OnExchangeFailed(const VornVDevice& device, const ModbusRequest& request,
                                const ModbusReply& reply);

 private:
  // A device's alarm states by signal, and where each place in its batch
  // found its state in the last round. A signal is keyed by the handles of its
  // code and its name in the process's pool, where equal texts are one handle:
  // a round that sends the same signals in the same order (as every round of a
  // device does) finds each state by comparing two handles.
  using Signal = std::pair<const std::string*, const std::string*>;  // code, name
  using States = std::map<Signal, bool>;
  struct DeviceStates {
    States by_signal;
    std::vector<States::value_type*> slots;  // by position in the batch; entries stay put
  };
  static bool& state_of(DeviceStates& device, const rule_value& check, std::size_t position);

  std::mutex mutex_;
  std::map<const VornVDevice*, DeviceStates> states_;
};
