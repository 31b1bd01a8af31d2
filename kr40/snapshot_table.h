#pragma once

#include <cstddef>

#include "kr40/record.h"

// What the value snapshot shows of a record, one row per document member.
namespace kr40 {

// Record offsets of the polled items; an item the poll does not read stops the build.
constexpr std::size_t input_register(int n) {
  return n >= 1 && n <= 65      ? offsetof(KR40_Data_t, input_registers_1_65) + 2 * (n - 1)
         : n >= 136 && n <= 144 ? offsetof(KR40_Data_t, input_registers_136_144) + 2 * (n - 136)
                                : throw "input register not polled";
}
constexpr std::size_t holding_register(int n) {
  return n == 8    ? offsetof(KR40_Data_t, holding_register_8)
         : n == 13 ? offsetof(KR40_Data_t, holding_register_13)
                   : throw "holding register not polled";
}
constexpr std::size_t discrete_input(int n) {
  return n >= 1 && n <= 11      ? offsetof(KR40_Data_t, discrete_inputs_1_11) + (n - 1)
         : n >= 16 && n <= 20   ? offsetof(KR40_Data_t, discrete_inputs_16_20) + (n - 16)
         : n >= 31 && n <= 36   ? offsetof(KR40_Data_t, discrete_inputs_31_36) + (n - 31)
         : n >= 48 && n <= 51   ? offsetof(KR40_Data_t, discrete_inputs_48_51) + (n - 48)
         : n >= 64 && n <= 123  ? offsetof(KR40_Data_t, discrete_inputs_64_123) + (n - 64)
         : n >= 188 && n <= 305 ? offsetof(KR40_Data_t, discrete_inputs_188_305) + (n - 188)
                                : throw "discrete input not polled";
}

// A measurement or setpoint: a 16-bit word (never signed) or one input byte,
// shown as float(value) / divisor widened to a double.
enum class Width { word, byte };
struct NumberRow {
  const char* key;
  std::size_t offset;
  Width width;
  float divisor;
};

// The phase currents are words 141, 142 and 144 of the electrical block: 136
// and 137 hold the 32-bit total energy counter, 138 to 140 the phase voltages
// and 143 the total power.
constexpr NumberRow kNumberRows[] = {
    {"软件版本", input_register(1), Width::word, 100},
    {"当前电源电压", input_register(2), Width::word, 100},
    {"回风温度当前值", input_register(3), Width::word, 10},
    {"回风湿度当前值", input_register(4), Width::word, 10},
    {"回风：室外温度", input_register(5), Width::word, 10},
    {"回风：区域温度", input_register(6), Width::word, 10},
    {"回风：A路冷冻水进水温度", input_register(7), Width::word, 10},
    {"回风：A路冷冻水出水温度", input_register(8), Width::word, 10},
    {"回风：B路冷冻水进水温度", input_register(9), Width::word, 10},
    {"回风：B路冷冻水出水温度", input_register(10), Width::word, 10},
    {"回风：A路冷却水进水温度", input_register(11), Width::word, 10},
    {"“回风：A路冷却水出水温度”", input_register(12), Width::word, 10},
    {"回风：B路冷却水进水温度", input_register(13), Width::word, 10},
    {"回风：B路冷却水出水温度", input_register(14), Width::word, 10},
    {"回风：表冷器温度1", input_register(15), Width::word, 10},
    {"绝对湿度目标值", input_register(16), Width::word, 100},
    {"绝对湿度", input_register(17), Width::word, 100},
    {"主板NTC温度", input_register(18), Width::word, 10},
    {"送风温度当前值", input_register(19), Width::word, 10},
    {"送风湿度当前值", input_register(20), Width::word, 10},
    {"送风：NTC1_送风温度1", input_register(21), Width::word, 10},
    {"送风：NTC5_回风温度1", input_register(25), Width::word, 10},
    {"A路进水压力", input_register(33), Width::word, 100},
    {"A路出水压力/B路进水压力", input_register(34), Width::word, 100},
    {"冷冻水阀A开度反馈", input_register(35), Width::word, 1},
    {"冷冻水阀B开度反馈", input_register(36), Width::word, 1},
    {"AC本次启动运行时间（秒）", input_register(37), Width::word, 1},
    {"风机运行累计时间", input_register(39), Width::word, 2},
    {"1号压缩机运行累计时间", input_register(42), Width::word, 2},
    {"1号压缩机吸气温度A", input_register(45), Width::word, 10},
    {"1号压缩机吸气温度B", input_register(46), Width::word, 10},
    {"1号压缩机排气温度", input_register(47), Width::word, 10},
    {"1号压缩机吸气压力", input_register(48), Width::word, 10},
    {"1号压缩机排气压力", input_register(49), Width::word, 10},
    {"2号压缩机运行累计时间", input_register(50), Width::word, 2},
    {"2号压缩机吸气温度A", input_register(53), Width::word, 10},
    {"2号压缩机吸气温度B", input_register(54), Width::word, 10},
    {"2号压缩机排气温度", input_register(55), Width::word, 10},
    {"2号压缩机吸气压力", input_register(56), Width::word, 10},
    {"2号压缩机排气压力", input_register(57), Width::word, 10},
    {"3号压缩机运行累计时间", input_register(58), Width::word, 2},
    {"3号压缩机吸气温度A", input_register(61), Width::word, 10},
    {"3号压缩机吸气温度B", input_register(62), Width::word, 10},
    {"3号压缩机排气温度", input_register(63), Width::word, 10},
    {"3号压缩机吸气压力", input_register(64), Width::word, 10},
    {"3号压缩机排气压力", input_register(65), Width::word, 10},
    {"当前组合有功总电能", input_register(136), Width::word, 1},
    {"A相电压", input_register(138), Width::word, 10},
    {"B相电压", input_register(139), Width::word, 10},
    {"C相电压", input_register(140), Width::word, 10},
    {"A相电流", input_register(141), Width::word, 100},
    {"B相电流", input_register(142), Width::word, 100},
    {"C相电流", input_register(144), Width::word, 100},
    {"总有功功率", input_register(143), Width::word, 1},
    {"回风温度设定目标值", holding_register(8), Width::word, 10},
    {"回风湿度设定目标值", holding_register(13), Width::word, 10},
    {"A路冷冻水流量开关输入", discrete_input(304), Width::byte, 1},
    {"B路冷冻水流量开关输入", discrete_input(305), Width::byte, 1},
};

// An alarm or status input: shown as a text and again in "AlertArray".
struct AlarmRow {
  const char* key;
  std::size_t offset;
};

constexpr AlarmRow kAlarmRows[] = {
    {"火警故障", discrete_input(1)},
    {"电源相序故障", discrete_input(2)},
    {"地面漏水报警", discrete_input(3)},
    {"联锁风阀已开", discrete_input(4)},
    {"UPS模式模式输入", discrete_input(5)},
    {"远程干接点联锁开关机", discrete_input(6)},
    {"掉电报警", discrete_input(7)},
    {"电压超高报警", discrete_input(8)},
    {"电压超低报警", discrete_input(9)},
    {"COWORK组网数量超限", discrete_input(10)},
    {"COWORK组网机型不一致", discrete_input(11)},
    {"回风温度超高报警", discrete_input(16)},
    {"回风温度超低报警", discrete_input(17)},
    {"回风湿度超高报警", discrete_input(18)},
    {"回风湿度超低报警", discrete_input(19)},
    {"回风温湿度板通讯掉线", discrete_input(20)},
    {"电表通讯掉线", discrete_input(31)},
    {"送风温度超高报警", discrete_input(32)},
    {"送风温度超低报警", discrete_input(33)},
    {"送风湿度超高报警", discrete_input(34)},
    {"送风湿度超低报警", discrete_input(35)},
    {"送风温湿度板通讯掉线", discrete_input(36)},
    {"空气流量低", discrete_input(48)},
    {"过滤网堵", discrete_input(49)},
    {"AC风机过载", discrete_input(50)},
    {"EC风机故障", discrete_input(51)},
    {"1#压缩机过载", discrete_input(64)},
    {"1#压缩机高压", discrete_input(65)},
    {"1#压缩机低压", discrete_input(66)},
    {"1#排气温度超高限", discrete_input(68)},
    {"1#排气温度超低限", discrete_input(69)},
    {"1#制冷剂不足报警", discrete_input(70)},
    {"1#扩展板通讯掉线", discrete_input(72)},
    {"1#吸气温度A温度传感器故障", discrete_input(73)},
    {"1#吸气温度B温度传感器故障", discrete_input(74)},
    {"1#排气温度传感器故障", discrete_input(75)},
    {"1#低压传感器故障", discrete_input(76)},
    {"1#高压传感器故障", discrete_input(77)},
    {"2#压缩机过载", discrete_input(80)},
    {"2#压缩机高压", discrete_input(81)},
    {"2#压缩机低压", discrete_input(82)},
    {"2#排气温度超高限", discrete_input(84)},
    {"2#排气温度超低限", discrete_input(85)},
    {"2#制冷剂不足报警", discrete_input(86)},
    {"2#扩展板通讯掉线", discrete_input(88)},
    {"2#吸气温度A温度传感器故障", discrete_input(89)},
    {"2#吸气温度B温度传感器故障", discrete_input(90)},
    {"2#排气温度传感器故障", discrete_input(91)},
    {"2#低压传感器故障", discrete_input(92)},
    {"2#高压传感器故障", discrete_input(93)},
    {"3#压缩机过载", discrete_input(96)},
    {"3#压缩机高压", discrete_input(97)},
    {"3#压缩机低压", discrete_input(98)},
    {"3#排气温度超高限", discrete_input(100)},
    {"3#排气温度超低限", discrete_input(101)},
    {"3#制冷剂不足报警", discrete_input(102)},
    {"3#扩展板通讯掉线", discrete_input(104)},
    {"3#吸气温度A温度传感器故障", discrete_input(105)},
    {"3#吸气温度B温度传感器故障", discrete_input(106)},
    {"3#排气温度传感器故障", discrete_input(107)},
    {"3#低压传感器故障", discrete_input(108)},
    {"3#高压传感器故障", discrete_input(109)},
    {"加热过热报警", discrete_input(112)},
    {"电极加湿电源（外接加湿器）故障", discrete_input(113)},
    {"导电率低报警", discrete_input(116)},
    {"高水位报警", discrete_input(117)},
    {"液位开关故障报警", discrete_input(118)},
    {"进水故障报警", discrete_input(119)},
    {"排水故障报警", discrete_input(120)},
    {"水浓度高报警", discrete_input(121)},
    {"更换电极加湿罐子报警", discrete_input(122)},
    {"加湿板通讯掉线", discrete_input(123)},
    {"1#压缩机属性", discrete_input(188)},
    {"1#压缩机变频驱动通讯故障", discrete_input(189)},
    {"1#变频驱动器一般故障", discrete_input(190)},
    {"1#变频驱动器死机故障", discrete_input(191)},
    {"2#压缩机过载输入", discrete_input(192)},
    {"2#压缩机高压开关输入", discrete_input(193)},
    {"2#压缩机低压开关输入", discrete_input(194)},
    {"2#压缩机属性", discrete_input(204)},
    {"2#压缩机变频驱动通讯故障", discrete_input(205)},
    {"2#变频驱动器一般故障", discrete_input(206)},
    {"2#变频驱动器死机故障", discrete_input(207)},
    {"3#压缩机过载输入", discrete_input(208)},
    {"3#压缩机高压开关输入", discrete_input(209)},
    {"3#压缩机低压开关输入", discrete_input(210)},
    {"3#压缩机属性", discrete_input(220)},
    {"3#压缩机变频驱动通讯故障", discrete_input(221)},
    {"3#变频驱动器一般故障", discrete_input(222)},
    {"3#变频驱动器死机故障", discrete_input(223)},
    {"加热过热输入", discrete_input(224)},
    {"电极加湿电源（外接加湿器）输入", discrete_input(225)},
    {"高水位开关输入", discrete_input(226)},
    {"低水位开关输入", discrete_input(227)},
    {"1#变频压机过流", discrete_input(240)},
    {"1#变频压机欠压", discrete_input(241)},
    {"1#变频压机过压", discrete_input(242)},
    {"1#变频压机过载", discrete_input(243)},
    {"1#变频压机过热", discrete_input(244)},
    {"1#电子膨胀阀错误", discrete_input(245)},
    {"1#变频压机启动失败", discrete_input(246)},
    {"1#变频压机通信丢失", discrete_input(247)},
    {"2#变频压机过流", discrete_input(256)},
    {"2#变频压机欠压", discrete_input(257)},
    {"2#变频压机过压", discrete_input(258)},
    {"2#变频压机过载", discrete_input(259)},
    {"2#变频压机过热", discrete_input(260)},
    {"2#电子膨胀阀错误", discrete_input(261)},
    {"2#变频压机启动失败", discrete_input(262)},
    {"2#变频压机通信丢失", discrete_input(263)},
    {"3#变频压机过流", discrete_input(272)},
    {"3#变频压机欠压", discrete_input(273)},
    {"3#变频压机过压", discrete_input(274)},
    {"3#变频压机过载", discrete_input(275)},
    {"3#变频压机过热", discrete_input(276)},
    {"3#电子膨胀阀错误", discrete_input(277)},
    {"3#变频压机启动失败", discrete_input(278)},
    {"3#变频压机通信丢失", discrete_input(279)},
    {"A路冷冻水流量开关报警", discrete_input(288)},
    {"B路冷冻水流量开关报警", discrete_input(289)},
    {"A路进水温度超高报警", discrete_input(292)},
    {"A路进水温度超低报警", discrete_input(293)},
    {"B路进水温度超高报警", discrete_input(294)},
    {"B路进水温度超低报警", discrete_input(295)},
    {"A路水阀开度反馈异常报警", discrete_input(296)},
    {"B路水阀开度反馈异常报警", discrete_input(297)},
    {"A路进水温度传感器报警", discrete_input(298)},
    {"A路出水温度传感器报警", discrete_input(299)},
    {"A路探头安装异常报警", discrete_input(300)},
    {"B路进水温度传感器报警", discrete_input(301)},
    {"B路出水温度传感器报警", discrete_input(302)},
    {"B路探头安装异常报警", discrete_input(303)},
};

}  // namespace kr40
