#pragma once

#include <atomic>
#include <string>

#include "device/uni_data_device.h"
#include "host/modbus.h"
#include "kr40/record.h"

// The KR40 precision air-conditioner. The host drives it: RefreshStatus starts
// a poll round of eleven reads, process_payload takes each answer, and the last
// one completes the round. DeviceIoControl takes queries and commands.
class KR40 : public UniDataDevice<KR40_Data_t, SPModbus, kr40::kDataId> {
 public:
  KR40();
  ~KR40() override;

  int InitSetting(const Json::Value& settings) override;
  double Get_Value(unsigned index, const std::string& name) const override;
  int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                      int& retLen) override;
  int RefreshStatus() override;
  int process_payload(tab_type table, unsigned count) override;
  void RunCheckThreshold() override;

 protected:
  // Control commands (control.cpp): the result of the last one (-1 pending,
  // 1 success, 3 failure) and what the unit's answer must carry.
  std::atomic<int> ctrl_result_{-1};
  std::atomic<int> ctrl_expect_{-1};

 private:
  // Judges the answer to a control write (control.cpp); 1 for a tag that is no
  // control step.
  int judge_control_answer();
  void start_command(int tag);
  void write_power_coil(bool on);
  int write_setpoint(int tag, long long tenths, bool from_text);
  int fail_setpoint(int tag, int expect);
  int write_one_register(const void* in, int inLen);
  int write_register_block(const void* in, int inLen);
  bool setpoint_by_signal(const void* in, int inLen, void* out, int outLen, int& retLen);
  bool switch_by_signal(const void* in, int inLen, void* out, int outLen, int& retLen);

  // The value snapshot (snapshot.cpp).
  void refresh_snapshot();
  int snapshot_text(void* out, int outLen, int& retLen);
  int snapshot_address(void* out, int outLen, int& retLen);
};
