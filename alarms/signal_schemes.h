#pragma once

#include <cstddef>

#include "alarms/alarm_points.h"

// The signal codes and categories under which the host's threshold engine
// knows the alarm points. The scheme is chosen by configuration; each scheme
// has one row per alarm point, in the points' order.
namespace kr40::alarms {

enum class CodeForm : unsigned char {
  literal,    // the row's code as it stands
  generated,  // the row's prefix, then the check's sequence number
};

struct SchemeRow {
  CodeForm form;
  const char* code;  // the code, or the prefix of a generated one
  const char* category;
};

constexpr SchemeRow literal(const char* code, const char* category) {
  return {CodeForm::literal, code, category};
}
constexpr SchemeRow generated(const char* prefix, const char* category) {
  return {CodeForm::generated, prefix, category};
}

// Twelve-character codes, each with the category its first nine characters
// stand for.
namespace scheme1 {
inline constexpr SchemeRow kOther = generated("601400101", "其它故障告警");
inline constexpr SchemeRow kCommunication = generated("601400201", "通信故障告警");
inline constexpr SchemeRow kSensor = generated("601460101", "传感器故障告警");

inline constexpr SchemeRow kRows[] = {
    // 1 to 11: unit inputs
    kOther,
    kOther,
    literal("601460601001", "水浸"),
    kOther,
    kOther,
    kOther,
    literal("601415101001", "输入电源故障告警"),
    literal("601210404001", "相电压过高"),
    literal("601210402001", "相电压过低"),
    kOther,
    kOther,
    // 12 to 22: return air and supply air
    literal("601230A04001", "回风温度过高"),
    literal("601230A02001", "回风温度过低"),
    literal("601230C04001", "回风湿度过高"),
    literal("601230C02001", "回风湿度过低"),
    kCommunication,
    kCommunication,
    kOther,
    kOther,
    kOther,
    kOther,
    kCommunication,
    // 23 to 26: airflow, filter, fans
    literal("601431F01001", "气流丢失"),
    literal("601432001001", "过滤网堵塞"),
    literal("601431901001", "风机过载"),
    literal("601431901002", "风机过载"),
    // 27 to 38: compressor 1
    literal("601432201001", "压缩机过载告警"),
    literal("601230E03001", "压缩机排气压力高"),
    literal("601230D01001", "压缩机吸气压力低"),
    kOther,
    kOther,
    kOther,
    kCommunication,
    literal("601460201001", "温度传感器故障告警"),
    literal("601460201002", "温度传感器故障告警"),
    literal("601460201003", "温度传感器故障告警"),
    kSensor,
    kSensor,
    // 39 to 50: compressor 2
    literal("601432201002", "压缩机过载告警"),
    literal("601230E03002", "压缩机排气压力高"),
    literal("601230D01002", "压缩机吸气压力低"),
    kOther,
    kOther,
    kOther,
    kCommunication,
    literal("601460201004", "温度传感器故障告警"),
    literal("601460201005", "温度传感器故障告警"),
    literal("601460201006", "温度传感器故障告警"),
    kSensor,
    kSensor,
    // 51 to 62: compressor 3
    literal("601432201003", "压缩机过载告警"),
    literal("601230E03003", "压缩机排气压力高"),
    literal("601230D01003", "压缩机吸气压力低"),
    kOther,
    kOther,
    kOther,
    kCommunication,
    literal("601460201008", "温度传感器故障告警"),
    literal("601460201007", "温度传感器故障告警"),
    literal("601460201009", "温度传感器故障告警"),
    kSensor,
    kSensor,
    // 63 to 72: heater, electrode humidifier
    literal("601433301001", "加热器告警"),
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 73 to 88: inverter drives, compressor switch inputs
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 89 to 96: inverter compressor 1
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 97 to 104: inverter compressor 2
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 105 to 112: inverter compressor 3
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 113 to 126: chilled-water circuits A and B
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
};
}  // namespace scheme1

// Twelve-digit codes ending in "0"; the points without a kind of their own
// share one category and are told apart by generated codes.
namespace scheme2 {
inline constexpr const char* kGeneratedSuffix = "0";
inline constexpr SchemeRow kOther = generated("12080027", "精密空调其他告警");

inline constexpr SchemeRow kRows[] = {
    // 1 to 11: unit inputs
    kOther,
    kOther,
    literal("120800150010", "精密空调水浸告警"),
    kOther,
    kOther,
    kOther,
    literal("120800020010", "精密空调交流输入异常告警"),
    kOther,
    kOther,
    kOther,
    kOther,
    // 12 to 22: return air and supply air
    literal("120800090010", "精密空调回风温度高告警"),
    literal("120800100010", "精密空调回风温度低告警"),
    literal("120800120010", "精密空调回风湿度高告警"),
    literal("120800130010", "精密空调回风湿度低告警"),
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 23 to 26: airflow, filter, fans
    literal("120800250010", "精密空调气流丢失告警"),
    literal("120800260010", "精密空调过滤网脏告警"),
    literal("120800240010", "精密空调风机过载告警"),
    literal("120800240020", "精密空调风机过载告警"),
    // 27 to 38: compressor 1
    literal("120800210010", "精密空调压缩机过载告警"),
    literal("120800170010", "精密空调压缩机高压告警"),
    literal("120800180010", "精密空调压缩机低压告警"),
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 39 to 50: compressor 2
    literal("120800210020", "精密空调压缩机过载告警"),
    literal("120800170020", "精密空调压缩机高压告警"),
    literal("120800180020", "精密空调压缩机低压告警"),
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 51 to 62: compressor 3
    literal("120800210030", "精密空调压缩机过载告警"),
    literal("120800170030", "精密空调压缩机高压告警"),
    literal("120800180030", "精密空调压缩机低压告警"),
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 63 to 72: heater, electrode humidifier
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 73 to 88: inverter drives, compressor switch inputs
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 89 to 96: inverter compressor 1
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 97 to 104: inverter compressor 2
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 105 to 112: inverter compressor 3
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 113 to 126: chilled-water circuits A and B
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
};
}  // namespace scheme2

// Five-digit codes, all literal; the points without a kind of their own share
// one code.
namespace fallback {
inline constexpr SchemeRow kOther = literal("12017", "其他告警");

inline constexpr SchemeRow kRows[] = {
    // 1 to 11: unit inputs
    kOther,
    kOther,
    literal("12016", "水浸告警"),
    kOther,
    kOther,
    kOther,
    literal("12018", "交流输入异常告警"),
    kOther,
    kOther,
    kOther,
    kOther,
    // 12 to 22: return air and supply air
    literal("12006", "温度过高告警"),
    literal("12007", "温度过低告警"),
    literal("12004", "湿度过高告警"),
    literal("12005", "湿度过低告警"),
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 23 to 26: airflow, filter, fans
    literal("12002", "气流丢失告警"),
    literal("12003", "空气过滤网脏告警"),
    kOther,
    kOther,
    // 27 to 38: compressor 1
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 39 to 50: compressor 2
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 51 to 62: compressor 3
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 63 to 72: heater, electrode humidifier
    kOther,
    kOther,
    kOther,
    literal("12015", "溢水告警"),
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 73 to 88: inverter drives, compressor switch inputs
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 89 to 96: inverter compressor 1
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 97 to 104: inverter compressor 2
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 105 to 112: inverter compressor 3
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    // 113 to 126: chilled-water circuits A and B
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
    kOther,
};
}  // namespace fallback

constexpr std::size_t text_length(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

// A scheme has one row per alarm point, and each of its codes the scheme's
// length: a generated one once the three digits of its sequence number and
// the suffix are added.
constexpr bool rows_fit(const SchemeRow (&rows)[kAlarmPointCount], std::size_t code_length,
                        std::size_t suffix_length) {
  for (const SchemeRow& row : rows) {
    const std::size_t tail = row.form == CodeForm::generated ? 3 + suffix_length : 0;
    if (text_length(row.code) + tail != code_length) return false;
  }
  return true;
}
static_assert(rows_fit(scheme1::kRows, 12, 0), "every code of the scheme has its length");
static_assert(rows_fit(scheme2::kRows, 12, text_length(scheme2::kGeneratedSuffix)),
              "every code of the scheme has its length");
static_assert(rows_fit(fallback::kRows, 5, 0), "every code of the scheme has its length");

}  // namespace kr40::alarms
