#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "alarms/alarm_points.h"
#include "alarms/signal_schemes.h"
#include "kr40/kr40.h"

namespace {

using kr40::alarms::CodeForm;
using kr40::alarms::kAlarmPointCount;
using kr40::alarms::kAlarmPoints;
using kr40::alarms::SchemeRow;

// The host's kind of check for a point that is on or off.
constexpr int kAlarmCheckKind = 2;

// The record as the round walks it from byte 4 on; only the discrete-input
// flags are checked, registers and the coil are stepped over.
struct RecordSpan {
  std::size_t length;
  bool flags;
};
constexpr RecordSpan kRecordSpans[] = {
    {sizeof(KR40_Data_t::input_registers_1_65), false},
    {sizeof(KR40_Data_t::input_registers_136_144), false},
    {sizeof(KR40_Data_t::holding_register_8), false},
    {sizeof(KR40_Data_t::holding_register_13), false},
    {sizeof(KR40_Data_t::coil_14), false},
    {sizeof(KR40_Data_t::discrete_inputs_1_11), true},
    {sizeof(KR40_Data_t::discrete_inputs_16_20), true},
    {sizeof(KR40_Data_t::discrete_inputs_31_36), true},
    {sizeof(KR40_Data_t::discrete_inputs_48_51), true},
    {sizeof(KR40_Data_t::discrete_inputs_64_123), true},
    {sizeof(KR40_Data_t::discrete_inputs_188_305), true},
};
constexpr std::size_t kFirstSpanOffset = offsetof(KR40_Data_t, input_registers_1_65);

constexpr bool in_flag_span(std::size_t byte) {
  std::size_t offset = kFirstSpanOffset;
  for (const RecordSpan& span : kRecordSpans) {
    if (byte >= offset && byte < offset + span.length) return span.flags;
    offset += span.length;
  }
  return false;
}

constexpr bool spans_end_at_the_time_stamp() {
  std::size_t offset = kFirstSpanOffset;
  for (const RecordSpan& span : kRecordSpans) offset += span.length;
  return offset == offsetof(KR40_Data_t, time_stamp);
}
static_assert(spans_end_at_the_time_stamp(), "the spans cover bytes 4..360");

// Points in ascending byte order, each in a flag span: every point's flag is a
// discrete input, and the round meets each once, in the order of the record.
constexpr bool points_follow_the_record() {
  for (std::size_t i = 0; i < kAlarmPointCount; ++i) {
    if (!in_flag_span(kAlarmPoints[i].record_byte)) return false;
    if (i > 0 && kAlarmPoints[i - 1].record_byte >= kAlarmPoints[i].record_byte) return false;
  }
  return true;
}
static_assert(points_follow_the_record(), "every alarm point is a flag byte, met once in order");

// The prefix, the sequence number at least three digits wide, the suffix. The
// code stays within the string's own buffer: no heap in the round.
std::string generated_code(const std::string& prefix, unsigned short seq,
                           const std::string& suffix) {
  char digits[8];
  const char* const end = std::to_chars(std::begin(digits), std::end(digits), seq).ptr;
  const auto width = static_cast<std::size_t>(end - digits);
  std::string code(prefix);
  if (width < 3) code.append(3 - width, '0');
  code.append(digits, width).append(suffix);
  return code;
}

const std::vector<std::string>& alarm_names() {
  static const std::vector<std::string> names([] {
    std::vector<std::string> texts;
    for (const auto& point : kAlarmPoints) texts.emplace_back(point.name);
    return texts;
  }());
  return names;
}

// A scheme's texts as the host's interface takes them, made once so that a
// round copies nothing it need not: one row per point with all its check
// needs. RoundDone starts every round at 1, so the k-th point is sent with k:
// its generated code is made here for that number.
struct SchemeTexts {
  struct Row {
    std::uint16_t record_byte;  // the point's flag
    unsigned short own_seq;     // the number its generated code was made for
    bool generated;
    std::string prefix;  // of a generated code
    std::string code;    // the literal, or the code generated with the row's own number
    std::string category;
    const std::string* name;  // shared by every scheme
  };

  SchemeTexts(const SchemeRow (&table)[kAlarmPointCount], const char* generated_suffix)
      : suffix(generated_suffix) {
    rows.reserve(kAlarmPointCount);
    for (const SchemeRow& row : table) {
      const std::size_t point = rows.size();
      const bool generated = row.form == CodeForm::generated;
      const auto own_seq = static_cast<unsigned short>(point + 1);
      rows.push_back({kAlarmPoints[point].record_byte, own_seq, generated,
                      generated ? row.code : "",
                      generated ? generated_code(row.code, own_seq, suffix) : row.code,
                      row.category, &alarm_names()[point]});
    }
  }

  std::vector<Row> rows;
  std::string suffix;
};

// The scheme that b_mode selects; none for scheme 3, which sends no checks.
const SchemeTexts* scheme_texts(int b_mode) {
  namespace alarms = kr40::alarms;
  switch (b_mode) {
    case 1: {
      static const SchemeTexts scheme1(alarms::scheme1::kRows, "");
      return &scheme1;
    }
    case 2: {
      static const SchemeTexts scheme2(alarms::scheme2::kRows, alarms::scheme2::kGeneratedSuffix);
      return &scheme2;
    }
    case 3:
      return nullptr;
    default: {
      static const SchemeTexts fallback(alarms::fallback::kRows, "");
      return &fallback;
    }
  }
}

}  // namespace

void KR40::RunCheckThreshold() {
  const SchemeTexts* const scheme = scheme_texts(b_mode_);
  if (scheme == nullptr) return;
  const std::uint8_t* const record = record_bytes();
  for (const SchemeTexts::Row& row : scheme->rows) {
    const unsigned short seq = check_seq_;
    check_seq_ = static_cast<unsigned short>(seq + 1);
    const bool active = record[row.record_byte] != 0;
    if (row.generated && seq != row.own_seq) {
      // Made anew only in a round that did not start at 1.
      const std::string code = generated_code(row.prefix, seq, scheme->suffix);
      CheckThresholdBool(kAlarmCheckKind, code, code, row.category, *row.name, active, seq);
    } else {
      CheckThresholdBool(kAlarmCheckKind, row.code, row.code, row.category, *row.name, active, seq);
    }
  }
}
