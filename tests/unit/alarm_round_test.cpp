#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_host.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr std::size_t kFirstFlagByte = 157;
constexpr std::size_t kLastFlagByte = 360;
constexpr int kPoints = 126;

// The schemes that send checks: 1, 2 and, for any other value, the fallback.
constexpr int kCheckingSchemes[] = {1, 2, 0};

// Flag bytes that hold discrete inputs but are no alarm point.
struct ByteRange {
  std::size_t first;
  std::size_t last;
};
constexpr ByteRange kUnwatchedFlagBytes[] = {
    {186, 186}, {190, 190}, {197, 198}, {202, 202}, {206, 206}, {213, 214}, {218, 218},
    {222, 222}, {229, 230}, {233, 234}, {243, 243}, {250, 259}, {266, 274}, {279, 294},
    {303, 310}, {319, 326}, {335, 342}, {345, 346}, {359, 360},
};

bool watched(std::size_t byte) {
  for (const ByteRange& r : kUnwatchedFlagBytes) {
    if (byte >= r.first && byte <= r.last) return false;
  }
  return byte >= kFirstFlagByte && byte <= kLastFlagByte;
}

std::string zero_record() {
  return std::string(368, '\0');
}

std::vector<const rule_value*> active_checks(const std::vector<rule_value>& checks) {
  std::vector<const rule_value*> active;
  for (const rule_value& check : checks) {
    if (check.active) active.push_back(&check);
  }
  return active;
}

class AlarmRound : public ::testing::Test {
 protected:
  // Completes a round on `record` under `scheme` and returns the checks that
  // reached the threshold engine.
  std::vector<rule_value> round(int scheme, const std::string& record) {
    rig.device.b_mode_ = scheme;
    rig.controller->batches.clear();
    CaptureStdout();
    EXPECT_TRUE(rig.device.LoadFromCache(record));
    printed = GetCapturedStdout();
    EXPECT_EQ(rig.controller->batches.size(), 1u);
    return rig.controller->batches.empty() ? std::vector<rule_value>{}
                                           : rig.controller->batches.back();
  }

  DeviceRig rig;
  std::string printed;
};

TEST_F(AlarmRound, EveryCheckingSchemeChecksEachPointOnceInOrder) {
  const std::vector<rule_value> scheme1 = round(1, zero_record());
  for (int scheme : kCheckingSchemes) {
    SCOPED_TRACE("scheme " + std::to_string(scheme));
    const std::vector<rule_value> checks = round(scheme, zero_record());
    ASSERT_EQ(checks.size(), static_cast<std::size_t>(kPoints));
    EXPECT_EQ(rig.device.check_seq_, kPoints + 1);
    for (std::size_t k = 0; k < checks.size(); ++k) {
      const rule_value& check = checks[k];
      EXPECT_EQ(check.seq, k + 1);
      EXPECT_EQ(check.kind, 2);
      EXPECT_EQ(check.code2, check.code);
      EXPECT_FALSE(check.active) << check.name;
      // The schemes differ only in codes and categories.
      EXPECT_EQ(check.name, scheme1[k].name);
    }
  }
}

TEST_F(AlarmRound, AnyNonZeroByteSetsItsFlag) {
  for (int scheme : kCheckingSchemes) {
    for (int value : {0, 1, 2, 255}) {
      std::string record = zero_record();
      for (std::size_t b = kFirstFlagByte; b <= kLastFlagByte; ++b) {
        record[b] = static_cast<char>(value);
      }
      for (const rule_value& check : round(scheme, record)) {
        EXPECT_EQ(check.active, value != 0)
            << "scheme " << scheme << " value " << value << " seq " << check.seq;
      }
    }
  }
}

// One byte at a time: each watched byte raises exactly one point, each point
// has a byte of its own, and the points follow the record's byte order.
TEST_F(AlarmRound, EachWatchedByteRaisesItsOwnPoint) {
  for (int scheme : kCheckingSchemes) {
    std::vector<int> raised;
    for (std::size_t b = kFirstFlagByte; b <= kLastFlagByte; ++b) {
      std::string record = zero_record();
      record[b] = 1;
      const std::vector<rule_value> checks = round(scheme, record);
      const auto active = active_checks(checks);
      if (!watched(b)) {
        EXPECT_TRUE(active.empty()) << "scheme " << scheme << " byte " << b;
        continue;
      }
      ASSERT_EQ(active.size(), 1u) << "scheme " << scheme << " byte " << b;
      raised.push_back(active[0]->seq);
    }
    std::vector<int> every_point(kPoints);
    for (int k = 0; k < kPoints; ++k) every_point[static_cast<std::size_t>(k)] = k + 1;
    EXPECT_EQ(raised, every_point) << "scheme " << scheme;
  }
}

TEST_F(AlarmRound, BytesOfNoPointRaiseNothingWhateverTheyHold) {
  std::string record = zero_record();
  for (std::size_t b = 0; b < record.size(); ++b) {
    if (!watched(b)) record[b] = static_cast<char>(0xFF);
  }
  for (int scheme : kCheckingSchemes) {
    const std::vector<rule_value> checks = round(scheme, record);
    EXPECT_EQ(checks.size(), static_cast<std::size_t>(kPoints));
    EXPECT_TRUE(active_checks(checks).empty()) << "scheme " << scheme;
  }
}

// Rows that show a rule of their scheme, found by setting their byte alone.
struct PointCase {
  int scheme;
  std::size_t byte;
  int seq;
  const char* code;
  const char* category;
  const char* name;
};

std::ostream& operator<<(std::ostream& os, const PointCase& c) {
  return os << "scheme " << c.scheme << " byte " << c.byte << " seq " << c.seq;
}

class PointTest : public AlarmRound, public ::testing::WithParamInterface<PointCase> {};

TEST_P(PointTest, IsSentUnderItsCodeCategoryAndName) {
  const PointCase& c = GetParam();
  std::string record = zero_record();
  record[c.byte] = 1;
  const std::vector<rule_value> checks = round(c.scheme, record);
  const auto active = active_checks(checks);
  ASSERT_EQ(active.size(), 1u);
  const rule_value& check = *active[0];
  EXPECT_EQ(check.seq, c.seq);
  EXPECT_EQ(check.code, c.code);
  EXPECT_EQ(check.code2, c.code);
  EXPECT_EQ(check.category, c.category);
  EXPECT_EQ(check.name, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PointTest,
    ::testing::Values(
        // Scheme 1: generated codes end in the sequence number; literal codes
        // stand still and the next generated one keeps counting.
        PointCase{1, 157, 1, "601400101001", "其它故障告警", "火警故障"},
        PointCase{1, 159, 3, "601460601001", "水浸", "地面漏水报警"},
        PointCase{1, 160, 4, "601400101004", "其它故障告警", "联锁风阀已开"},
        PointCase{1, 172, 16, "601400201016", "通信故障告警", "回风温湿度板通讯掉线"},
        PointCase{1, 195, 37, "601460101037", "传感器故障告警", "1#低压传感器故障"},
        PointCase{1, 199, 39, "601432201002", "压缩机过载告警", "2#压缩机过载"},
        PointCase{1, 224, 58, "601460201008", "温度传感器故障告警", "3#吸气温度A温度传感器故障"},
        PointCase{1, 226, 60, "601460201009", "温度传感器故障告警", "3#排气温度传感器故障"},
        PointCase{1, 275, 85, "601400101085", "其它故障告警", "3#压缩机属性"},
        PointCase{1, 358, 126, "601400101126", "其它故障告警", "B路探头安装异常报警"},
        // Scheme 2: generated codes carry a final "0".
        PointCase{2, 157, 1, "120800270010", "精密空调其他告警", "火警故障"},
        PointCase{2, 159, 3, "120800150010", "精密空调水浸告警", "地面漏水报警"},
        PointCase{2, 160, 4, "120800270040", "精密空调其他告警", "联锁风阀已开"},
        PointCase{2, 182, 26, "120800240020", "精密空调风机过载告警", "EC风机故障"},
        PointCase{2, 201, 41, "120800180020", "精密空调压缩机低压告警", "2#压缩机低压"},
        PointCase{2, 217, 53, "120800180030", "精密空调压缩机低压告警", "3#压缩机低压"},
        PointCase{2, 358, 126, "120800271260", "精密空调其他告警", "B路探头安装异常报警"},
        // Fallback: five-digit literals only.
        PointCase{0, 169, 13, "12007", "温度过低告警", "回风温度超低报警"},
        PointCase{0, 183, 27, "12017", "其他告警", "1#压缩机过载"},
        PointCase{0, 236, 66, "12015", "溢水告警", "高水位报警"},
        PointCase{0, 275, 85, "12017", "其他告警", "3#压缩机属性"}),
    [](const auto& test) {
      return "scheme" + std::to_string(test.param.scheme) + "_seq" + std::to_string(test.param.seq);
    });

TEST_F(AlarmRound, FallbackSharesOneCodeAmongTheOtherPoints) {
  int shared = 0;
  std::set<std::string> names;
  for (const rule_value& check : round(0, zero_record())) {
    EXPECT_EQ(check.code.size(), 5u) << check.code;
    if (check.code != "12017") continue;
    EXPECT_EQ(check.category, "其他告警");
    names.insert(check.name);
    ++shared;
  }
  EXPECT_EQ(shared, 117);
  EXPECT_EQ(names.size(), 117u);  // told apart by their names
}

// In the twelve-character schemes every code of a round is distinct, and a
// code of a generating prefix ends in its check's sequence number.
TEST_F(AlarmRound, TwelveCharacterCodesAreDistinctAndGeneratedOnesCarryTheirSequence) {
  struct Generation {
    int scheme;
    std::vector<std::string> prefixes;
    std::string suffix;
    int generated;
  };
  const Generation generations[] = {
      {1, {"601400101", "601400201", "601460101"}, "", 95},
      {2, {"12080027"}, "0", 107},
  };
  for (const Generation& g : generations) {
    std::set<std::string> codes;
    int generated = 0;
    for (const rule_value& check : round(g.scheme, zero_record())) {
      EXPECT_EQ(check.code.size(), 12u) << check.code;
      codes.insert(check.code);
      for (const std::string& prefix : g.prefixes) {
        if (check.code.str().compare(0, prefix.size(), prefix) != 0) continue;
        char digits[6];
        std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(check.seq));
        EXPECT_EQ(check.code, prefix + digits + g.suffix);
        ++generated;
      }
    }
    EXPECT_EQ(codes.size(), static_cast<std::size_t>(kPoints)) << "scheme " << g.scheme;
    EXPECT_EQ(generated, g.generated) << "scheme " << g.scheme;
  }
}

// A round that starts elsewhere than 1 still writes the counter's value: at
// least three digits, more in full, and the counter wraps at 16 bits.
TEST_F(AlarmRound, GeneratedCodesWriteTheCountersValue) {
  struct Case {
    int scheme;
    unsigned short start;
    std::size_t check;  // position in the round
    unsigned short seq;
    const char* code;
  };
  const Case cases[] = {
      {1, 998, 0, 998, "601400101998"},       {1, 998, 1, 999, "601400101999"},
      {1, 998, 2, 1000, "601460601001"},      {1, 998, 3, 1001, "6014001011001"},
      {1, 65535, 0, 65535, "60140010165535"}, {1, 65535, 1, 0, "601400101000"},
      {2, 9999, 1, 10000, "12080027100000"},
  };
  for (const Case& c : cases) {
    rig.device.b_mode_ = c.scheme;
    rig.device.rule_batch_.clear();
    rig.device.check_seq_ = c.start;
    rig.device.RunCheckThreshold();
    ASSERT_GT(rig.device.rule_batch_.size(), c.check);
    const rule_value& check = rig.device.rule_batch_[c.check];
    EXPECT_EQ(check.seq, c.seq);
    EXPECT_EQ(check.code, c.code);
    EXPECT_EQ(check.code2, c.code);
    EXPECT_EQ(rig.device.check_seq_, static_cast<unsigned short>(c.start + kPoints));
  }
}

struct DispatchCase {
  int b_mode;
  const char* first_code;  // nullptr: no checks
};

std::ostream& operator<<(std::ostream& os, const DispatchCase& c) {
  return os << "b_mode " << c.b_mode;
}

class Dispatch : public AlarmRound, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, SchemeFollowsTheSelectorAndTheBatchGoesToTheEngine) {
  const DispatchCase& c = GetParam();
  const std::vector<rule_value> checks = round(c.b_mode, zero_record());
  const std::size_t expected = c.first_code != nullptr ? kPoints : 0;
  ASSERT_EQ(checks.size(), expected);
  if (c.first_code != nullptr) {
    EXPECT_EQ(checks[0].code, c.first_code);
  }
  EXPECT_EQ(static_cast<std::size_t>(rig.device.check_seq_), expected + 1);
  EXPECT_EQ(printed, "rvSize is " + std::to_string(expected) + "\n");
  EXPECT_TRUE(rig.device.rule_batch_.empty());
}

INSTANTIATE_TEST_SUITE_P(Selectors, Dispatch,
                         ::testing::Values(DispatchCase{1, "601400101001"},
                                           DispatchCase{2, "120800270010"},
                                           DispatchCase{3, nullptr}, DispatchCase{0, "12017"},
                                           DispatchCase{-1, "12017"}, DispatchCase{4, "12017"},
                                           DispatchCase{INT_MAX, "12017"},
                                           DispatchCase{INT_MIN, "12017"}),
                         [](const auto& test) {
                           const int mode = test.param.b_mode;
                           return std::string("b_mode_") + (mode < 0 ? "minus" : "") +
                                  std::to_string(mode < 0 ? -static_cast<long long>(mode) : mode);
                         });

// Polled rounds: the engine reports a point's begin when its input comes on
// and its end when it goes off, by code and name; each round's batch is new.
TEST(AlarmRoundPolled, EngineReportsBeginAndEndAcrossRounds) {
  DeviceRig rig;
  FakeUnit& unit = *rig.unit;
  auto& alarms = rig.controller->alarms;
  auto round = [&] {
    CaptureStdout();
    rig.round();
    GetCapturedStdout();
    EXPECT_TRUE(rig.device.rule_batch_.empty());
  };

  unit.discrete_inputs[1] = 1;    // byte 157, fire alarm
  unit.discrete_inputs[220] = 1;  // byte 275, compressor 3 attribute
  round();
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_TRUE(alarms[0].began);
  EXPECT_EQ(alarms[0].check.code, "601400101001");
  EXPECT_EQ(alarms[0].check.name, "火警故障");
  EXPECT_TRUE(alarms[1].began);
  EXPECT_EQ(alarms[1].check.code, "601400101085");
  EXPECT_EQ(alarms[1].check.name, "3#压缩机属性");

  unit.discrete_inputs[1] = 0;
  round();
  ASSERT_EQ(alarms.size(), 3u);
  EXPECT_FALSE(alarms[2].began);
  EXPECT_EQ(alarms[2].check.code, "601400101001");
  EXPECT_EQ(alarms[2].check.name, "火警故障");

  round();
  EXPECT_EQ(alarms.size(), 3u);
  ASSERT_EQ(rig.controller->batches.size(), 3u);
  for (const auto& batch : rig.controller->batches) {
    EXPECT_EQ(batch.size(), static_cast<std::size_t>(kPoints));
  }
}

}  // namespace
