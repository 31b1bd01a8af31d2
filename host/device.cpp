#include "host/device.h"

#include <climits>
#include <stdexcept>

double VDeviceInterface::Get_Value(unsigned, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}

bool VDeviceInterface::LoadFromCache(const std::string& blob) {
  if (blob.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return LoadFromCache(reinterpret_cast<const unsigned char*>(blob.data()),
                       static_cast<int>(blob.size()));
}

bool VDeviceInterface::LoadFromCache(const unsigned char*, int) {
  return false;
}

int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int&) {
  return 0;
}

int VornVDevice::InitV(VornVDevice* parent, unsigned address, const Json::Value& config) {
  if (parent != nullptr) controller_ = parent->controller_;
  address_ = address;
  if (config.isObject() && config["data_id"].isUInt()) data_id_ = config["data_id"].asUInt();
  return 1;
}

int VornVDevice::Init(std::weak_ptr<VornController> controller, unsigned address,
                      const Json::Value& config) {
  controller_ = std::move(controller);
  return InitV(nullptr, address, config);
}

int VornVDevice::InitSetting(const Json::Value&) {
  return 1;
}

std::shared_ptr<VornVDevice> VornVDevice::GetChildVDevice(unsigned) {
  return {};
}

std::vector<std::shared_ptr<VornVDevice>> VornVDevice::GetAllChildVDevices() {
  return {};
}

bool VornVDevice::SendSP(int data_id, const unsigned char* data, unsigned length, bool flag) {
  const auto host = controller();
  return host && host->Publish(*this, data_id, data, length, flag);
}

int VornVDevice::SendDoData(int, char) {
  return -1;
}
int VornVDevice::ReadDi(int) {
  return -1;
}
double VornVDevice::ReadAi(int) {
  return 0.0;
}

double VornVDevice::Get_SP_Value(unsigned index, const std::string& name) {
  return Get_Value(index, name);
}

namespace {

const rule_value kNoCheck{};  // what a slot held before its first round

// Out of the way of the comparisons, which find the text nearly every time.
[[gnu::noinline]] void keep_new(TextPool& texts, SharedText& kept, const std::string& given) {
  kept = texts.keep(given);
}

// A slot's texts are nearly always those of the same slot in the last round:
// comparing them finds the kept text without a lookup. `kept` starts as `last`.
inline void keep(TextPool& texts, SharedText& kept, SharedText last, const std::string& given) {
  if (__builtin_expect(!same_text(last, given), false)) keep_new(texts, kept, given);
}

}  // namespace

// The entry starts as a copy of the slot's entry of the last round, whose texts
// are nearly always the check's: only a text that differs is looked up.
bool VornVDevice::CheckThresholdBool(int kind, const std::string& code, const std::string& code2,
                                     const std::string& category, const std::string& name,
                                     bool active, unsigned short seq) {
  const std::size_t slot = rule_batch_.size();
  const rule_value& last = slot < last_checks_.size() ? last_checks_[slot] : kNoCheck;
  rule_value& check = rule_batch_.emplace_back(last);
  check.kind = kind;
  check.active = active;
  check.seq = seq;
  keep(texts_, check.code, last.code, code);
  if (&code2 == &code) {
    check.code2 = check.code;
  } else {
    keep(texts_, check.code2, last.code2, code2);
  }
  keep(texts_, check.category, last.category, category);
  keep(texts_, check.name, last.name, name);
  return true;
}

void VornVDevice::ClearRuleBatch() {
  last_checks_.swap(rule_batch_);
  rule_batch_.clear();
}

bool VornVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& batch) {
  const auto host = controller();
  return host && host->CheckBatch(*this, batch);
}

bool VornVDevice::SaveDeviceHistory(const unsigned char* data, unsigned length) {
  const auto host = controller();
  return host && host->StoreHistory(*this, data, length);
}
