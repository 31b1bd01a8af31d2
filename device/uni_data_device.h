#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/diagnostics.h"
#include "host/ttime.h"

// Reads the leading decimal integer of a text as atoi does (leading blanks, one
// sign, digits up to the first other character, 0 without digits), saturating
// where atoi would overflow.
inline int leading_int(const std::string& text) {
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

// A member of a settings document counts as present when it exists and is not null.
inline const Json::Value* present_member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  const Json::Value* member = object.find(key, key + std::strlen(key));
  return member != nullptr && !member->isNull() ? member : nullptr;
}

// A device whose whole reading is one fixed-size record, published under
// DataIdParam after each completed round.
template <typename Record, typename Base, int DataIdParam>
class UniDataDevice : public Base {
 public:
  static constexpr unsigned kRecordSize = sizeof(Record);

  UniDataDevice() { std::memset(&record_, 0, sizeof record_); }

  using Base::LoadFromCache;

  bool LoadFromCache(const unsigned char* data, int length) override {
    if (data == nullptr || length != static_cast<int>(kRecordSize)) return false;
    std::memcpy(&record_, data, kRecordSize);
    {
      std::lock_guard<std::mutex> lock(round_mutex_);
      this->data_ready_ = true;
    }
    RoundDone();
    return true;
  }

  void RoundDone() override {
    {
      std::lock_guard<std::mutex> lock(round_mutex_);
      this->data_ready_ = true;
      clock_.tick();
      this->last_update_ = clock_.time();
      const ttime_t& stamp = clock_.stamp();
      std::memcpy(record_bytes() + kRecordSize - stamp.size(), stamp.data(), stamp.size());
      completed_record_ = record_;
    }
    this->SendSP(DataIdParam, record_bytes(), kRecordSize, false);
    this->Reset();
    this->check_seq_ = 1;
    this->threshold_flag_ = false;
    RunCheckThreshold();
    print_line("rvSize is ", static_cast<long long>(this->rule_batch_.size()));
    if (this->DoBatchCheckThreshold(this->rule_batch_)) this->threshold_flag_ = true;
    this->SaveDeviceHistory(record_bytes(), kRecordSize);
    this->ClearRuleBatch();
  }

  int InitSetting(const Json::Value& settings) override {
    const unsigned id = this->DataId();
    if (const Json::Value* app = present_member(settings, "appSetting"); app && app->isObject()) {
      if (const Json::Value* mode = present_member(*app, "b_mode")) {
        b_mode_ = leading_int(mode->asString());
        std::cout << "InitSetting " << id << " b_mode_:" << b_mode_ << std::endl;
      }
    }
    if (b_mode_ == 3) read_threshold_settings(settings, id);
    return Base::InitSetting(settings);
  }

  virtual void RunCheckThreshold() {}

 protected:
  std::uint8_t* record_bytes() { return reinterpret_cast<std::uint8_t*>(&record_); }

  // The last completed round, for readers on other threads. RoundDone writes it
  // under round_mutex_, so a reader never sees a torn time or the record that a
  // round in progress is half-way through.
  struct CompletedRound {
    bool ready;                     // data_ready_
    boost::posix_time::ptime time;  // last_update_
    Record record;                  // as RoundDone stamped it
  };
  CompletedRound last_round() const {
    std::lock_guard<std::mutex> lock(round_mutex_);
    return {this->data_ready_, this->last_update_, completed_record_};
  }

  Record record_;
  int b_mode_ = 1;
  std::map<std::string, std::string> alarm_info_;
  std::map<std::string, std::string> signal_names_;
  boost::posix_time::ptime snapshot_time_;
  std::mutex snapshot_mutex_;
  Json::Value snapshot_;

 private:
  mutable std::mutex round_mutex_;
  Record completed_record_{};
  LocalSecondClock clock_;

  // Scheme 3 takes its signals' descriptions from the host's threshold settings.
  void read_threshold_settings(const Json::Value& settings, unsigned id) {
    std::cout << "here 1" << std::endl;
    const Json::Value* thresholds = present_member(settings, "thresholdSetting");
    if (thresholds == nullptr) return;
    std::cout << "here 2" << std::endl;
    // Members in ascending byte-wise key order. A value that is neither an
    // object nor an array has none; an array's entries are named by their
    // index, and looking one up by that as a key is the JSON library's type
    // error, which passes on.
    for (auto it = thresholds->begin(); it != thresholds->end(); ++it) {
      const std::string key = it.key().asString();
      std::cout << "here " << key << std::endl;
      const Json::Value& entry = (*thresholds)[key];
      if (!entry.isObject()) continue;
      if (const Json::Value* name = present_member(entry, "SignalName")) {
        signal_names_[key] = name->asString();
      }
      std::string info;
      for (const char* field : {"NMAlarmID", "ID", "SignalNumber"}) {
        if (const Json::Value* value = present_member(entry, field)) {
          info += value->asString();
        } else {
          std::cout << id << " " << field << " is missing" << std::endl;
        }
        info += ";";
      }
      std::cout << "mobile:" << key << ":" << info << " level:" << this->level_table_[key]
                << " value:" << this->value_table_[key] << std::endl;
      alarm_info_[key] = std::move(info);
    }
  }
};
