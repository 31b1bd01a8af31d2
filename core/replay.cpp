/*
 * Turns stored device records back into JSON lines by running each one through the plug-in's own
 * device code. replay_history() cuts the history into records of equal size, drops those whose
 * stamp lies outside the range and passes the others to ReplayDecoder::decode(). That makes a
 * device with device_of_record(), collects the checks from the shared controller, adds the
 * snapshot and has the controller forget the device again. RecordTime reads the stamp on which
 * both the range filter and the line's time rest.
 */
#include "core/replay.h"

#include <cstdio>
#include <regex>
#include <stdexcept>

#include <json/writer.h>

#include "core/config.h"
#include "core/device_io.h"

namespace {

constexpr std::size_t kStampSize = 7;

Json::Value check_value(const rule_value& check) {
  Json::Value value(Json::objectValue);
  value["kind"] = check.kind;
  value["code"] = check.code.str();
  value["code2"] = check.code2.str();
  value["category"] = check.category.str();
  value["name"] = check.name.str();
  value["active"] = check.active;
  value["seq"] = check.seq;
  return value;
}

// Low byte first: the bytes 01 02 00 00 give 1 + 2 * 256 = 513.
unsigned data_id_of(const unsigned char* record) {
  return static_cast<unsigned>(record[0]) | static_cast<unsigned>(record[1]) << 8 |
         static_cast<unsigned>(record[2]) << 16 | static_cast<unsigned>(record[3]) << 24;
}

}  // namespace

// `size` must be at least kStampSize, or the stamp would start before the record. The year 2024 is
// stored as E8 07: 232 + 7 * 256.
RecordTime RecordTime::of(const unsigned char* record, std::size_t size) {
  const unsigned char* stamp = record + size - kStampSize;
  return {static_cast<unsigned>(stamp[0] | stamp[1] << 8),
          stamp[2],
          stamp[3],
          stamp[4],
          stamp[5],
          stamp[6]};
}

std::string RecordTime::text() const {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute,
                second);
  return text;
}

std::string RecordTime::snapshot_text() const {
  return std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day) + " " +
         std::to_string(hour) + ":" + std::to_string(minute) + ":" + std::to_string(second);
}

std::uint64_t RecordTime::key() const {
  std::uint64_t key = year;
  // Two decimal digits a part: 2024-03-05 09:07:03 becomes 20240305090703. A part of an impossible
  // stamp is a byte that can exceed 99, and then it carries into the part before it.
  for (unsigned part : {month, day, hour, minute, second}) key = key * 100 + part;
  return key;
}

bool TimeRange::contains(const RecordTime& time) const {
  return (!from || from->key() <= time.key()) && (!to || time.key() <= to->key());
}

RecordTime parse_local_time(const std::string& text, bool end) {
  static const std::regex kForm(
      R"((\d{4})-(\d{1,2})-(\d{1,2})(?:[ T](\d{1,2}):(\d{1,2})(?::(\d{1,2}))?)?)");
  std::smatch part;
  const auto refuse = [&](const std::string& why) {
    return std::invalid_argument(quoted_input(text) + " " + why);
  };
  if (!std::regex_match(text, part, kForm)) {
    throw refuse("is not a local time YYYY-MM-DD[ HH:MM[:SS]]");
  }
  // A part left out gets `open`: with `end`, "2024-03-05" becomes 23:59:59 of that day and
  // "2024-03-05 09:07" becomes 09:07:59. The form allows four digits at most, so stoul cannot
  // overflow.
  const auto number = [&](int i, unsigned open) {
    return part[i].matched ? static_cast<unsigned>(std::stoul(part[i].str())) : open;
  };
  RecordTime time{number(1, 0),
                  number(2, 0),
                  number(3, 0),
                  number(4, end ? 23 : 0),
                  number(5, end ? 59 : 0),
                  number(6, end ? 59 : 0)};
  // The form only counts digits, so 2024-02-30 gets this far.
  if (!time.possible()) throw refuse("is not a time of day on a day of the year");
  return time;
}

bool RecordTime::possible() const {
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const unsigned kDays[] = {31, leap ? 29U : 28U, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays: && stops at a month of 0 or 13.
  return month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1] && hour <= 23 &&
         minute <= 59 && second <= 59;
}

std::unique_ptr<VornSPDevice> device_of_record(const Plugin& plugin, const std::string& type,
                                               unsigned data_id, const Json::Value& settings,
                                               const std::shared_ptr<VornController>& controller,
                                               const unsigned char* record, std::size_t size) {
  std::unique_ptr<VornSPDevice> device = plugin.create(type);
  if (!device) return nullptr;
  Json::Value config(Json::objectValue);
  config["data_id"] = data_id;
  device->Init(controller, 1, config);
  device->InitSetting(settings);
  if (!device->LoadFromCache(record, static_cast<int>(size))) return nullptr;
  return device;
}

ReplayDecoder::ReplayDecoder(const Plugin& plugin, ReplayRequest request)
    : plugin_(plugin),
      request_(std::move(request)),
      controller_(std::make_shared<ReplayController>()) {
  const DeviceTypeInfo* type = find_device_type(request_.type);
  if (type == nullptr) {
    throw std::runtime_error(quoted_input(request_.type) + " is not a type this host knows");
  }
  record_size_ = type->record_size;
  // This device is made only to be dropped, so that a type the plug-in lacks fails here and not at
  // the first record.
  if (!plugin_.create(request_.type)) {
    throw std::runtime_error("the plug-in makes no " + quoted_input(request_.type) + " devices");
  }
}

Json::Value ReplayDecoder::decode(const unsigned char* record, std::size_t size) {
  // Checked before anything reads the record, since the stamp and the data id are taken from fixed
  // places in it.
  if (size != record_size_) {
    throw std::runtime_error("a record of " + std::to_string(size) + " bytes, not " +
                             std::to_string(record_size_));
  }
  const std::unique_ptr<VornSPDevice> device = device_of_record(
      plugin_, request_.type, request_.data_id, request_.settings, controller_, record, size);
  if (!device) throw std::runtime_error("the device does not take the record");
  const RecordTime time = RecordTime::of(record, size);
  Json::Value line(Json::objectValue);
  line["time"] = time.text();
  if (!time.possible()) line["time_valid"] = false;
  line["data_id"] = data_id_of(record);
  line["checks"] = Json::Value(Json::arrayValue);
  for (const rule_value& check : controller_->take_checks()) {
    line["checks"].append(check_value(check));
  }
  line["snapshot"] = snapshot_value(snapshot_text(*device));
  if (line["snapshot"].isObject()) line["snapshot"]["更新时间"] = time.snapshot_text();
  // Done while the device still exists: the controller outlives it and serves the next record's
  // device too.
  controller_->Forget(*device);
  return line;
}

std::size_t replay_history(ReplayDecoder& decoder, const std::string& history,
                           const TimeRange& range,
                           const std::function<bool(const std::string& line)>& line) {
  const std::size_t size = decoder.record_size();
  // An empty history passes this test and gives no lines.
  if (history.size() % size != 0) {
    throw std::runtime_error(std::to_string(history.size()) + " bytes are not whole records of " +
                             std::to_string(size) + " bytes");
  }
  Json::StreamWriterBuilder writer;
  // No indentation keeps each object on one line, which the newline added below then ends.
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  const auto* records = reinterpret_cast<const unsigned char*>(history.data());
  std::size_t impossible = 0;
  for (std::size_t at = 0; at < history.size(); at += size) {
    const RecordTime time = RecordTime::of(records + at, size);
    // An impossible stamp is filtered by its key as well: 2026-13-32 falls after a range that ends
    // on 2026-12-31.
    if (!range.contains(time)) continue;
    // Counted before the line is handed on, so a record at which `line` says stop is included.
    impossible += !time.possible();
    if (!line(Json::writeString(writer, decoder.decode(records + at, size)) + "\n")) break;
  }
  return impossible;
}
