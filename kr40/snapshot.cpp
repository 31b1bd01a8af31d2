#include "kr40/snapshot.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <json/writer.h>

#include "kr40/kr40.h"
#include "kr40/snapshot_table.h"

namespace kr40 {
namespace {

const char* power_text(std::uint8_t coil) {
  switch (coil) {
    case 0:
      return "关机";
    case 1:
      return "开机";
    default:
      return "无效值";
  }
}

// The round's time stamp as year-month-day hour:minute:second, no leading zeros.
std::string time_text(const KR40_Data_t& record) {
  const std::uint8_t* stamp = record.time_stamp;
  const auto number = [](unsigned n) { return std::to_string(n); };
  return number(word_at(record, offsetof(KR40_Data_t, time_stamp))) + "-" + number(stamp[2]) + "-" +
         number(stamp[3]) + " " + number(stamp[4]) + ":" + number(stamp[5]) + ":" +
         number(stamp[6]);
}

// A text member written only where it changed: most alarm texts stay from
// round to round, and each write would copy the text anew.
void put_text(Json::Value& member, const char* text) {
  const char* begin = nullptr;
  const char* end = nullptr;
  const std::size_t length = std::strlen(text);
  if (member.getString(&begin, &end) && static_cast<std::size_t>(end - begin) == length &&
      std::memcmp(begin, text, length) == 0) {
    return;
  }
  member = text;
}

// An object's members visited in the order of their keys, each found from
// where the one before was rather than from the map's root: a round's few
// hundred look-ups by long keys were most of a rebuild. A member a holder
// removed is put back in its place; anything else than an object (or null,
// which becomes one) is written by key as before.
class KeyWalk {
 public:
  explicit KeyWalk(Json::Value& object) : object_(object) {
    if (object_.isNull()) object_ = Json::Value(Json::objectValue);
    walking_ = object_.isObject();
    if (walking_) {
      at_ = object_.begin();
      end_ = object_.end();
    }
  }

  Json::Value& operator[](const char* key) {
    if (!walking_) return object_[key];
    const std::string_view wanted(key);
    while (at_ != end_ && name() < wanted) ++at_;
    if (at_ != end_ && name() == wanted) return *at_++;
    return *object_.demand(wanted.data(), wanted.data() + wanted.size());
  }

 private:
  std::string_view name() const {
    const char* end = nullptr;
    const char* begin = at_.memberName(&end);
    return {begin, static_cast<std::size_t>(end - begin)};
  }

  Json::Value& object_;
  bool walking_ = false;
  Json::Value::iterator at_;
  Json::Value::iterator end_;
};

// What a rebuild writes at the top of the document, in its keys' order (the
// map's: bytewise, a prefix first); two writes of one key keep their order.
struct Write {
  enum class What : std::uint8_t { number, power, alarm_text, alerts, time };
  const char* key;
  What what;
  std::size_t row;
};

std::vector<Write> in_key_order(std::vector<Write> writes) {
  std::stable_sort(writes.begin(), writes.end(), [](const Write& a, const Write& b) {
    return std::string_view(a.key) < std::string_view(b.key);
  });
  return writes;
}

// One write per alarm input, under its key: at the top as its text, and in
// "AlertArray" as its flag.
void add_alarm_writes(std::vector<Write>& writes) {
  for (std::size_t row = 0; row < std::size(kAlarmRows); ++row)
    writes.push_back({kAlarmRows[row].key, Write::What::alarm_text, row});
}

const std::vector<Write>& document_writes() {
  static const std::vector<Write> writes = [] {
    std::vector<Write> all;
    for (std::size_t row = 0; row < std::size(kNumberRows); ++row)
      all.push_back({kNumberRows[row].key, Write::What::number, row});
    all.push_back({"开关机", Write::What::power, 0});
    all.push_back({"AlertArray", Write::What::alerts, 0});
    add_alarm_writes(all);
    all.push_back({"更新时间", Write::What::time, 0});
    return in_key_order(std::move(all));
  }();
  return writes;
}

const std::vector<Write>& alert_writes() {
  static const std::vector<Write> writes = [] {
    std::vector<Write> all;
    add_alarm_writes(all);
    return in_key_order(std::move(all));
  }();
  return writes;
}

bool alarm_active(const KR40_Data_t& record, std::size_t row) {
  return bytes(record)[kAlarmRows[row].offset] != 0;
}

}  // namespace

void write_snapshot(const KR40_Data_t& record, Json::Value& document) {
  const std::uint8_t* b = bytes(record);
  KeyWalk members(document);
  for (const Write& write : document_writes()) {
    Json::Value& member = members[write.key];
    switch (write.what) {
      case Write::What::number: {
        const NumberRow& row = kNumberRows[write.row];
        const float raw = row.width == Width::word ? static_cast<float>(word_at(record, row.offset))
                                                   : static_cast<float>(b[row.offset]);
        // Divided in single precision, then widened: 231 / 10 shows as 23.100000381469727.
        const float scaled = raw / row.divisor;
        member = static_cast<double>(scaled);
        break;
      }
      case Write::What::power:
        put_text(member, power_text(record.coil_14));
        break;
      case Write::What::alarm_text:
        put_text(member, alarm_active(record, write.row) ? "告警" : "正常");
        break;
      case Write::What::alerts: {
        KeyWalk alerts(member);
        for (const Write& alert : alert_writes())
          alerts[alert.key] = alarm_active(record, alert.row);
        break;
      }
      case Write::What::time:
        member = time_text(record);
        break;
    }
  }
}

}  // namespace kr40

// Rebuilds the document only when a round has completed since the last build;
// the caller holds snapshot_mutex_.
void KR40::refresh_snapshot() {
  const CompletedRound round = last_round();
  if (round.time == snapshot_time_) return;
  snapshot_time_ = round.time;
  kr40::write_snapshot(round.record, snapshot_);
}

int KR40::snapshot_text(void* out, int outLen, int& retLen) {
  // Rendered and copied under the lock: another caller's rebuild would change
  // the document under the writer. Rendered anew every time, since whoever
  // holds the document's address may have written into it since the last call.
  std::lock_guard<std::mutex> lock(snapshot_mutex_);
  refresh_snapshot();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const std::string text = Json::FastWriter().write(snapshot_);
#pragma GCC diagnostic pop
  retLen = static_cast<int>(text.size());
  if (outLen < 0 || text.size() > static_cast<std::size_t>(outLen)) return -1;
  std::memcpy(out, text.data(), text.size());
  return 0;
}

int KR40::snapshot_address(void* out, int outLen, int& retLen) {
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    refresh_snapshot();
  }
  // A pointer of the machine that runs the device: 4 bytes on the unit.
  const Json::Value* document = &snapshot_;
  retLen = static_cast<int>(sizeof document);
  if (outLen < static_cast<int>(sizeof document)) return -1;
  std::memcpy(out, &document, sizeof document);
  return 0;
}
