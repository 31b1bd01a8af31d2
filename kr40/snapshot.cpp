#include "kr40/snapshot.h"

#include <cstddef>
#include <cstring>
#include <string>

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

}  // namespace

void write_snapshot(const KR40_Data_t& record, Json::Value& document) {
  const std::uint8_t* b = bytes(record);
  for (const NumberRow& row : kNumberRows) {
    const float raw = row.width == Width::word ? static_cast<float>(word_at(record, row.offset))
                                               : static_cast<float>(b[row.offset]);
    // Divided in single precision, then widened: 231 / 10 shows as 23.100000381469727.
    const float scaled = raw / row.divisor;
    document[row.key] = static_cast<double>(scaled);
  }
  put_text(document["开关机"], power_text(record.coil_14));
  Json::Value& alerts = document["AlertArray"];
  for (const AlarmRow& row : kAlarmRows) {
    const bool active = b[row.offset] != 0;
    put_text(document[row.key], active ? "告警" : "正常");
    alerts[row.key] = active;
  }
  document["更新时间"] = time_text(record);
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
