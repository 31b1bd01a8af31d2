#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/controller.h"
#include "host/rule_value.h"

// The host's device classes. The order of the virtual operations is the
// framework's and is kept as it is.
class VDeviceInterface {
 public:
  virtual double Get_Value(unsigned index, const std::string& name) const;
  virtual bool LoadFromCache(const std::string& blob);
  virtual bool LoadFromCache(const unsigned char* data, int length);
  virtual unsigned DataId() const { return data_id_; }
  virtual const std::string& DeviceType() const { return device_type_; }
  virtual int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                              int& retLen);
  virtual void RoundDone() {}
  virtual bool UseControllerDb() const { return use_controller_db_; }
  virtual ~VDeviceInterface() = default;

 protected:
  unsigned data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
};

class VornVDevice : public VDeviceInterface {
 public:
  using VDeviceInterface::DeviceIoControl;
  using VDeviceInterface::LoadFromCache;

  virtual void Reset() {}
  virtual int InitV(VornVDevice* parent, unsigned address, const Json::Value& config);
  // The host hands over its controller, the device's address and the device's
  // host configuration ({"data_id": N}).
  virtual int Init(std::weak_ptr<VornController> controller, unsigned address,
                   const Json::Value& config);
  virtual int InitSetting(const Json::Value& settings);
  virtual bool IsSupportDevice(const std::string& type) const { return type == device_type_; }
  virtual std::shared_ptr<VornVDevice> GetChildVDevice(unsigned index);
  virtual std::vector<std::shared_ptr<VornVDevice>> GetAllChildVDevices();
  virtual bool SendSP(int data_id, const unsigned char* data, unsigned length, bool flag);
  virtual int SendDelayData(int delay) { return delay >= 0 ? 0 : -1; }
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual double ReadAi(int channel);
  virtual double Get_SP_Value(unsigned index, const std::string& name);

  // Threshold engine: a check joins the batch, the batch goes to the controller.
  bool CheckThresholdBool(int kind, const std::string& code, const std::string& code2,
                          const std::string& category, const std::string& name, bool active,
                          unsigned short seq);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& batch);
  // Empties the batch after a round, keeping its handles: the next round's
  // check in the same slot compares its texts with them and keeps only the
  // texts that differ, so that a round costs the heap nothing once the batch
  // has been filled.
  void ClearRuleBatch();
  bool SaveDeviceHistory(const unsigned char* data, unsigned length);

  unsigned address() const { return address_; }

 protected:
  std::shared_ptr<VornController> controller() const { return controller_.lock(); }

  std::weak_ptr<VornController> controller_;
  unsigned address_ = 0;
  unsigned short check_seq_ = 0;
  boost::posix_time::ptime last_update_;
  bool data_ready_ = false;
  std::vector<rule_value> rule_batch_;
  bool threshold_flag_ = false;
  std::map<std::string, int> level_table_;
  std::map<std::string, float> value_table_;

 private:
  TextPool texts_;                       // every text a check has carried
  std::vector<rule_value> last_checks_;  // the last round's batch, for its handles
};
