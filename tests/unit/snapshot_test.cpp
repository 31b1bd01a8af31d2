#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "kr40/snapshot.h"
#include "tests/support/test_host.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

Json::Value parse(const std::string& text) {
  Json::Value document;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool parsed = Json::Reader().parse(text, document);
#pragma GCC diagnostic pop
  EXPECT_TRUE(parsed) << text;
  return document;
}

void put_word(KR40_Data_t& record, std::size_t offset, std::uint16_t word) {
  kr40::bytes(record)[offset] = static_cast<std::uint8_t>(word & 0xFF);
  kr40::bytes(record)[offset + 1] = static_cast<std::uint8_t>(word >> 8);
}

Json::Value document_of(const KR40_Data_t& record) {
  Json::Value document;
  kr40::write_snapshot(record, document);
  return document;
}

// ---- What a record shows ----

TEST(SnapshotDocument, NumbersAreSinglePrecisionQuotientsOfUnsignedWords) {
  struct Case {
    const char* key;
    std::size_t offset;
    std::uint16_t word;
    double shown;
  };
  const Case cases[] = {
      {"回风温度当前值", 8, 231, 23.100000381469727},  // input register 3, tenths
      {"回风温度当前值", 8, 245, 24.5},
      {"回风温度当前值", 8, 65535, 6553.5},  // never read as signed
      {"软件版本", 4, 65535, 655.3499755859375},
      {"风机运行累计时间", 80, 65535, 32767.5},           // half hours
      {"总有功功率", 148, 65535, 65535.0},                // input register 143, no divisor
      {"A相电流", 144, 1234, 12.34000015258789},          // input register 141
      {"B相电流", 146, 4321, 43.209999084472656},         // input register 142
      {"C相电流", 150, 999, 9.989999771118164},           // input register 144
      {"回风湿度设定目标值", 154, 7, 0.699999988079071},  // holding register 13
  };
  for (const Case& c : cases) {
    KR40_Data_t record{};
    put_word(record, c.offset, c.word);
    const Json::Value shown = document_of(record)[c.key];
    EXPECT_TRUE(shown.isDouble()) << c.key;
    EXPECT_EQ(shown.asDouble(), c.shown) << c.key << " word " << c.word;
  }
}

TEST(SnapshotDocument, PowerStateOfTheCoilByte) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0, "关机"}, {1, "开机"}, {2, "无效值"}, {255, "无效值"}};
  for (const auto& [coil, text] : cases) {
    KR40_Data_t record{};
    record.coil_14 = coil;
    EXPECT_EQ(document_of(record)["开关机"], text) << int(coil);
  }
}

TEST(SnapshotDocument, AnyNonZeroAlarmByteIsAnAlarm) {
  struct Case {
    const char* key;
    std::size_t offset;
    std::uint8_t byte;
    const char* text;
  };
  const Case cases[] = {
      {"火警故障", 157, 7, "告警"},               // discrete input 1
      {"电源相序故障", 158, 0, "正常"},           // discrete input 2
      {"1#压缩机属性", 243, 1, "告警"},           // discrete input 188
      {"B路探头安装异常报警", 358, 128, "告警"},  // discrete input 303
  };
  for (const Case& c : cases) {
    KR40_Data_t record{};
    kr40::bytes(record)[c.offset] = c.byte;
    const Json::Value document = document_of(record);
    EXPECT_EQ(document[c.key], c.text) << c.key;
    EXPECT_EQ(document["AlertArray"][c.key], Json::Value(c.byte != 0)) << c.key;
  }
}

TEST(SnapshotDocument, FlowSwitchInputsAreNumbersOnly) {
  KR40_Data_t record{};
  kr40::bytes(record)[359] = 1;  // discrete input 304
  kr40::bytes(record)[360] = 0;  // discrete input 305
  const Json::Value document = document_of(record);
  EXPECT_TRUE(document["A路冷冻水流量开关输入"].isDouble());
  EXPECT_EQ(document["A路冷冻水流量开关输入"].asDouble(), 1.0);
  EXPECT_TRUE(document["B路冷冻水流量开关输入"].isDouble());
  EXPECT_EQ(document["B路冷冻水流量开关输入"].asDouble(), 0.0);
  EXPECT_FALSE(document["AlertArray"].isMember("A路冷冻水流量开关输入"));
  EXPECT_FALSE(document["AlertArray"].isMember("B路冷冻水流量开关输入"));
}

TEST(SnapshotDocument, UpdateTimeWithoutLeadingZeros) {
  struct Case {
    std::array<std::uint8_t, 7> stamp;
    const char* text;
  };
  const Case cases[] = {
      {{232, 7, 12, 31, 23, 59, 5}, "2024-12-31 23:59:5"},
      {{232, 7, 3, 5, 0, 0, 0}, "2024-3-5 0:0:0"},
      {{0xFF, 0xFF, 1, 1, 9, 8, 7}, "65535-1-1 9:8:7"},  // the year's high byte counts
  };
  for (const Case& c : cases) {
    KR40_Data_t record{};
    std::memcpy(record.time_stamp, c.stamp.data(), c.stamp.size());
    EXPECT_EQ(document_of(record)["更新时间"], c.text);
  }
}

// Every alarm key shows once as a text and once in "AlertArray", no key twice,
// and every alarm row reads an input byte: with all inputs on, all are alarms.
TEST(SnapshotDocument, AlarmKeysAreDistinctAndReadTheInputs) {
  for (const std::uint8_t inputs : {1, 0}) {
    KR40_Data_t record{};
    std::memset(record.discrete_inputs_1_11, inputs, 358 - 157 + 1);
    const Json::Value document = document_of(record);
    const Json::Value& alerts = document["AlertArray"];
    EXPECT_EQ(document.size(), 193u);
    EXPECT_EQ(alerts.size(), 132u);
    for (const std::string& key : alerts.getMemberNames()) {
      EXPECT_EQ(alerts[key], Json::Value(inputs != 0)) << key;
      EXPECT_EQ(document[key], inputs != 0 ? "告警" : "正常") << key;
    }
    for (const std::string& key : document.getMemberNames()) {
      if (alerts.isMember(key) || key == "AlertArray" || key == "开关机" || key == "更新时间") {
        continue;
      }
      EXPECT_TRUE(document[key].isDouble()) << key;
    }
  }
}

TEST(SnapshotDocument, ABuildReplacesItsMembersAndKeepsOthers) {
  Json::Value document;
  document["软件版本"] = "stale";
  document["added by a reader"] = 5;
  kr40::write_snapshot(KR40_Data_t{}, document);
  EXPECT_TRUE(document["软件版本"].isDouble());
  EXPECT_EQ(document["added by a reader"], 5);
}

// The texts are written only where they changed: a rebuild into the same
// document shows every change, and puts back a text a holder overwrote.
TEST(SnapshotDocument, ARebuildOfTheSameDocumentShowsEveryChangedText) {
  KR40_Data_t calm{};
  calm.coil_14 = 1;
  KR40_Data_t burning = calm;
  burning.discrete_inputs_1_11[0] = 1;  // the fire alarm
  burning.coil_14 = 0;
  const struct {
    const KR40_Data_t* first;
    const KR40_Data_t* then;
    const char* fire;
    const char* power;
  } cases[] = {
      {&calm, &burning, "告警", "关机"},
      {&burning, &calm, "正常", "开机"},
      {&calm, &calm, "正常", "开机"},
  };
  for (const auto& c : cases) {
    Json::Value document;
    kr40::write_snapshot(*c.first, document);
    document["电源相序故障"] = 7;  // a holder's write over a text
    kr40::write_snapshot(*c.then, document);
    EXPECT_EQ(document["火警故障"], c.fire);
    EXPECT_EQ(document["AlertArray"]["火警故障"], std::string(c.fire) == "告警");
    EXPECT_EQ(document["开关机"], c.power);
    EXPECT_EQ(document["电源相序故障"], "正常");
    EXPECT_EQ(document, document_of(*c.then));
  }
}

// A holder may remove members, add its own anywhere in the keys' order and
// replace the alarm inputs' object; a rebuild puts every member of the round
// back and keeps the holder's own.
TEST(SnapshotDocument, ARebuildAfterAHoldersChangesIsTheRoundsDocumentAndTheHoldersMembers) {
  KR40_Data_t round{};
  round.coil_14 = 1;
  round.discrete_inputs_1_11[0] = 1;  // the fire alarm
  put_word(round, offsetof(KR40_Data_t, time_stamp), 2026);
  const Json::Value expected = document_of(round);
  const struct {
    const char* what;
    void (*change)(Json::Value&);
  } cases[] = {
      {"none", [](Json::Value&) {}},
      {"the first and the last member removed",
       [](Json::Value& d) {
         d.removeMember(d.getMemberNames().front());
         d.removeMember(d.getMemberNames().back());
       }},
      {"every other member removed",
       [](Json::Value& d) {
         const std::vector<std::string> names = d.getMemberNames();
         for (std::size_t i = 0; i < names.size(); i += 2) d.removeMember(names[i]);
       }},
      {"all removed", [](Json::Value& d) { d = Json::Value(Json::objectValue); }},
      {"the document made null", [](Json::Value& d) { d = Json::Value(); }},
      {"the alarm inputs removed", [](Json::Value& d) { d.removeMember("AlertArray"); }},
      {"the alarm inputs made null", [](Json::Value& d) { d["AlertArray"] = Json::Value(); }},
      {"alarm inputs removed",
       [](Json::Value& d) {
         Json::Value& alerts = d["AlertArray"];
         alerts.removeMember(alerts.getMemberNames().front());
         alerts.removeMember("火警故障");
       }},
  };
  for (const auto& c : cases) {
    Json::Value document;
    kr40::write_snapshot(KR40_Data_t{}, document);
    c.change(document);
    // The holder's own keys: before, between and after the round's.
    const bool adds = document.isObject();
    const std::vector<std::string> owns = {"", "A", "AlertArray0", "开", "开关机0", "\xff"};
    for (const std::string& key : owns) {
      if (adds) document[key] = key;
    }
    kr40::write_snapshot(round, document);
    Json::Value own = document;
    for (const std::string& key : expected.getMemberNames()) {
      EXPECT_EQ(document[key], expected[key]) << c.what << ": " << key;
      own.removeMember(key);
    }
    EXPECT_EQ(own.size(), adds ? owns.size() : 0U) << c.what;
    for (const std::string& key : adds ? owns : std::vector<std::string>{}) {
      EXPECT_EQ(own[key], key) << c.what;
    }
  }
}

// ---- Codes 801 and 803 ----

struct Answer {
  int result;
  int ret_len;
  std::string out;  // the whole buffer, sentinel bytes included
};

constexpr char kSentinel = '#';

Answer call(KR40& device, int code, int out_len, std::size_t buffer = 1 << 16) {
  Answer a{0, -7, std::string(buffer, kSentinel)};
  a.result = device.DeviceIoControl(code, nullptr, 0, a.out.data(), out_len, a.ret_len);
  return a;
}

std::string snapshot_text(KR40& device) {
  const Answer a = call(device, 801, 1 << 16);
  EXPECT_EQ(a.result, 0);
  return a.out.substr(0, static_cast<std::size_t>(a.ret_len));
}

const Json::Value* address_in(const Answer& a) {
  const Json::Value* address = nullptr;
  std::memcpy(&address, a.out.data(), sizeof address);
  return address;
}

class SnapshotCodes : public ::testing::Test {
 protected:
  void SetUp() override { rig.device.b_mode_ = 3; }
  DeviceRig rig;
};

TEST_F(SnapshotCodes, NullDocumentBeforeAnyRound) {
  CaptureStdout();
  const Answer text = call(rig.device, 801, 100);
  const Answer address = call(rig.device, 803, sizeof(void*));
  EXPECT_EQ(GetCapturedStdout(), "KR40::DeviceIoControl 801\nKR40::DeviceIoControl 803\n");

  EXPECT_EQ(text.result, 0);
  EXPECT_EQ(text.ret_len, 5);
  EXPECT_EQ(text.out.substr(0, 6), "null\n#");
  EXPECT_EQ(address.result, 0);
  EXPECT_EQ(address_in(address), &rig.device.snapshot_);
  EXPECT_TRUE(rig.device.snapshot_.isNull());
}

TEST_F(SnapshotCodes, BuiltFromTheLastCompletedRoundOnly) {
  rig.unit->input_registers[3] = 231;
  rig.round();
  // The next round is under way and has already written its first block.
  rig.unit->input_registers[3] = 999;
  rig.device.RefreshStatus();
  ASSERT_TRUE(rig.unit->answer_one(*rig.link));
  ASSERT_EQ(kr40::word_at(rig.device.record_, 8), 999);

  const Json::Value document = parse(snapshot_text(rig.device));
  EXPECT_EQ(document["回风温度当前值"].asDouble(), 23.100000381469727);
  const auto date = rig.device.last_update_.date();
  const auto clock = rig.device.last_update_.time_of_day();
  const std::string round_time =
      std::to_string(date.year()) + "-" + std::to_string(date.month().as_number()) + "-" +
      std::to_string(date.day()) + " " + std::to_string(clock.hours()) + ":" +
      std::to_string(clock.minutes()) + ":" + std::to_string(clock.seconds());
  EXPECT_EQ(document["更新时间"], round_time);
}

TEST_F(SnapshotCodes, RebuiltOnlyWhenTheRoundTimeDiffers) {
  rig.round();
  const std::string first = snapshot_text(rig.device);
  EXPECT_EQ(rig.device.snapshot_time_, rig.device.last_update_);

  // Without a new round the document is reused as it stands, with what a
  // holder of its 803 address wrote into it.
  call(rig.device, 803, sizeof(void*));
  rig.device.snapshot_["软件版本"] = "untouched";
  const std::string second = snapshot_text(rig.device);
  EXPECT_EQ(parse(second)["软件版本"], "untouched");
  call(rig.device, 803, sizeof(void*));
  rig.device.snapshot_["软件版本"] = parse(first)["软件版本"];
  EXPECT_EQ(snapshot_text(rig.device), first);

  // Any other time counts, an earlier one too.
  rig.device.snapshot_["软件版本"] = "untouched";
  rig.device.snapshot_time_ -= boost::posix_time::seconds(1);
  call(rig.device, 803, sizeof(void*));
  EXPECT_TRUE(rig.device.snapshot_["软件版本"].isDouble());
  EXPECT_EQ(rig.device.snapshot_time_, rig.device.last_update_);
}

// 801's text is the document as rendering it now gives, before any round (the
// null document) and after every rebuild, whichever call made the rebuild and
// whether or not the text fitted.
TEST_F(SnapshotCodes, TextIsTheDocumentRenderedNow) {
  const auto rendered = [&] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return Json::FastWriter().write(rig.device.snapshot_);
#pragma GCC diagnostic pop
  };
  struct Step {
    const char* what;
    std::uint16_t return_air;  // input register 3
    std::uint8_t fire;         // discrete input 1
    int first_code;            // the call after the round, which rebuilds
    int first_out_len;
  };
  const Step steps[] = {
      {"801 rebuilds", 231, 0, 801, 1 << 16},
      {"801 with a short buffer rebuilds", 245, 1, 801, 10},
      {"803 rebuilds", 65535, 0, 803, sizeof(void*)},
      {"803 refused still rebuilds", 1, 1, 803, 1},
  };

  EXPECT_EQ(snapshot_text(rig.device), "null\n");
  EXPECT_EQ(snapshot_text(rig.device), rendered());
  std::string previous = "null\n";
  int later = 0;
  for (const Step& step : steps) {
    rig.unit->input_registers[3] = step.return_air;
    rig.unit->discrete_inputs[1] = step.fire;
    CaptureStdout();
    rig.round();
    GetCapturedStdout();
    // Rounds within one second share their time: each step's is made later.
    rig.device.last_update_ += boost::posix_time::hours(++later);

    call(rig.device, step.first_code, step.first_out_len);
    const std::string text = snapshot_text(rig.device);
    EXPECT_EQ(text, rendered()) << step.what;
    EXPECT_EQ(snapshot_text(rig.device), text) << step.what;
    EXPECT_EQ(rig.device.snapshot_time_, rig.device.last_update_) << step.what;
    // Every step changes a value shown, so a text kept from the step before
    // would show.
    EXPECT_NE(text, previous) << step.what;
    previous = text;
  }
}

// Whoever holds the 803 address may write into the document at any time; the
// next 801 shows the write, with no round between, the null document's too.
TEST_F(SnapshotCodes, HoldersWriteShowsInTheNextText) {
  const auto write_through_address = [&](const char* member) {
    Json::Value* document = nullptr;
    const Answer given = call(rig.device, 803, sizeof(void*));
    std::memcpy(&document, given.out.data(), sizeof document);
    (*document)[member] = "written";
  };

  EXPECT_EQ(snapshot_text(rig.device), "null\n");
  write_through_address("note");
  EXPECT_EQ(snapshot_text(rig.device), "{\"note\":\"written\"}\n");

  rig.round();
  const Json::Value before = parse(snapshot_text(rig.device));
  ASSERT_FALSE(before.isMember("站点"));
  write_through_address("站点");
  const Json::Value after = parse(snapshot_text(rig.device));
  EXPECT_EQ(after["站点"], "written");
  EXPECT_EQ(after["回风温度当前值"], before["回风温度当前值"]);
}

TEST_F(SnapshotCodes, TextFitsTheBufferOrIsRefused) {
  rig.round();
  const std::string text = snapshot_text(rig.device);
  const int length = static_cast<int>(text.size());
  ASSERT_EQ(text.back(), '\n');
  ASSERT_EQ(text.find('\n'), text.size() - 1);  // one line

  const Answer fits = call(rig.device, 801, length);
  EXPECT_EQ(fits.result, 0);
  EXPECT_EQ(fits.ret_len, length);
  EXPECT_EQ(fits.out.substr(0, text.size() + 1), text + kSentinel);  // no terminating zero

  const Answer short_by_one = call(rig.device, 801, length - 1);
  EXPECT_EQ(short_by_one.result, -1);
  EXPECT_EQ(short_by_one.ret_len, length);
  EXPECT_EQ(short_by_one.out, std::string(short_by_one.out.size(), kSentinel));
}

TEST_F(SnapshotCodes, AddressOfTheLiveDocument) {
  rig.round();
  const int width = static_cast<int>(sizeof(void*));

  const Answer refused = call(rig.device, 803, width - 1);
  EXPECT_EQ(refused.result, -1);
  EXPECT_EQ(refused.ret_len, width);
  EXPECT_EQ(refused.out, std::string(refused.out.size(), kSentinel));

  const Answer given = call(rig.device, 803, width);
  EXPECT_EQ(given.result, 0);
  EXPECT_EQ(given.ret_len, width);
  EXPECT_EQ(given.out[sizeof(void*)], kSentinel);
  const Json::Value* document = address_in(given);
  ASSERT_EQ(document, &rig.device.snapshot_);
  EXPECT_EQ((*document)["开关机"], "关机");
}

// A poll thread completes rounds while other threads ask for the snapshot and
// send commands. Each round gives every input register the round's number and
// every discrete input its parity, so a text that mixes two rounds shows.
TEST(SnapshotUnderLoad, TextsNeverMixTwoRounds) {
  constexpr int kRounds = 30;
  constexpr int kQueries = 150;
  constexpr int kCommands = 60;
  DeviceRig rig;
  rig.device.b_mode_ = 3;

  const auto round_of = [](const Json::Value& document) {
    // Total power (input register 143) is the word itself.
    const double round = document["总有功功率"].asDouble();
    const std::string alarm = static_cast<long>(round) % 2 ? "告警" : "正常";
    const bool consistent =
        document["回风温度当前值"].asDouble() == static_cast<float>(round) / 10 &&  // register 3
        document["3号压缩机排气压力"].asDouble() ==
            static_cast<float>(round) / 10 &&                                 // register 65
        document["A相电压"].asDouble() == static_cast<float>(round) / 10 &&   // register 138
        document["C相电流"].asDouble() == static_cast<float>(round) / 100 &&  // register 144
        document["火警故障"] == alarm &&                                      // discrete input 1
        document["B路探头安装异常报警"] == alarm &&                           // discrete input 303
        document["B路冷冻水流量开关输入"].asDouble() == std::fmod(round, 2);  // input 305
    return consistent ? round : -1.0;
  };

  CaptureStdout();
  const auto published = [&] {
    std::lock_guard<std::mutex> lock(rig.controller->mutex);
    return rig.controller->published.size();
  };
  std::thread poll([&] {
    for (int round = 1; round <= kRounds; ++round) {
      for (int n = 1; n <= 144; ++n)
        rig.unit->input_registers[n] = static_cast<std::uint16_t>(round);
      rig.unit->discrete_inputs.fill(static_cast<std::uint8_t>(round % 2));
      // A command takes the round over; start again until the round completes.
      for (const std::size_t before = published(); published() == before;) rig.round();
    }
  });
  std::vector<double> seen[2];
  std::vector<std::thread> readers;
  for (auto& rounds : seen) {
    readers.emplace_back([&] {
      for (int i = 0; i < kQueries; ++i) {
        const Json::Value document = parse(snapshot_text(rig.device));
        if (!document.isNull()) rounds.push_back(round_of(document));
      }
    });
  }
  std::thread addresses([&] {
    for (int i = 0; i < kQueries; ++i) {
      EXPECT_EQ(address_in(call(rig.device, 803, sizeof(void*), 16)), &rig.device.snapshot_);
    }
  });
  std::thread commands([&] {
    for (int i = 0; i < kCommands; ++i) {
      const std::uint16_t setpoint[] = {24};
      const std::uint16_t one_register[] = {40, static_cast<std::uint16_t>(i)};
      int reply = 0;
      int length = 0;
      switch (i % 4) {
        case 0:
          rig.device.DeviceIoControl(i % 8 < 4 ? 100 : 102, nullptr, 0, &reply, 4, length);
          break;
        case 1:
          rig.device.DeviceIoControl(106, setpoint, 2, &reply, 4, length);
          break;
        case 2:
          rig.device.DeviceIoControl(206, one_register, 4, &reply, 4, length);
          break;
        default:
          rig.device.DeviceIoControl(0, nullptr, 0, &reply, 4, length);
          EXPECT_TRUE(reply == -1 || reply == 1 || reply == 3) << reply;
      }
    }
  });
  poll.join();
  for (auto& reader : readers) reader.join();
  addresses.join();
  commands.join();
  GetCapturedStdout();

  for (const auto& rounds : seen) {
    for (const double round : rounds) EXPECT_GE(round, 1.0) << "a text mixed two rounds";
    // Documents of later rounds replace earlier ones, never the other way round.
    EXPECT_TRUE(std::is_sorted(rounds.begin(), rounds.end()));
  }
  const double last = round_of(parse(snapshot_text(rig.device)));
  EXPECT_GE(last, 1.0);
  EXPECT_LE(last, kRounds);
}

}  // namespace
