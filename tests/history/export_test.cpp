#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/round_values.h"
#include "history/history_export.h"
#include "tests/history/history_fixture.h"

namespace {

using ::testing::ElementsAre;

// Rows of RFC 4180 text, each a list of its fields unquoted; false for text
// that breaks its rules (a bare quote, a line not ended by CRLF).
bool parse_csv(const std::string& text, std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> row(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' && row.back().empty()) {
      for (++i;; ++i) {
        if (i >= text.size()) return false;
        if (text[i] == '"' && (i + 1 >= text.size() || text[i + 1] != '"')) break;
        if (text[i] == '"') ++i;
        row.back() += text[i];
      }
    } else if (c == ',') {
      row.emplace_back();
    } else if (c == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
      ++i;
      rows.push_back(row);
      row.assign(1, "");
    } else if (c == '"' || c == '\n') {
      return false;
    } else {
      row.back() += c;
    }
  }
  return row.size() == 1 && row[0].empty();
}

// The record's inputs and registers as the poll puts them.
void set_word(std::vector<unsigned char>& record, int input_register, unsigned value) {
  const std::size_t at = 4 + 2 * (input_register - 1);
  record[at] = static_cast<unsigned char>(value & 0xFF);
  record[at + 1] = static_cast<unsigned char>(value >> 8);
}
constexpr std::size_t kPowerCoil = 156;
constexpr std::size_t kDiscreteInput1 = 157;

using Export = HistoryTest;

TEST_F(Export, WritesOneRowPerRecordOfTheRangeWithItsValuesAndActiveAlarms) {
  {
    HistoryStore store({db}, kRecordSize, quick());
    for (unsigned i = 0; i < 5; ++i) {
      std::vector<unsigned char> record = make_record(6, stamp_after(i * 60), i);
      std::fill(record.begin() + 4, record.begin() + kStampAt, 0);
      set_word(record, 3, 231 + i);  // return-air temperature, tenths of a degree
      set_word(record, 4, 555);      // return-air humidity, tenths of a percent
      record[kPowerCoil] = i % 2;
      record[kDiscreteInput1] = 1;      // fire
      record[kDiscreteInput1 + 2] = 1;  // water on the floor
      add(store, 6, record);
    }
    add(store, 7, make_record(7, stamp_after(60), 70));
    ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  }
  const Plugin plugin(KR40_PLUGIN_PATH);
  const HistoryReader reader(db);
  ExportRequest request;
  request.data_id = 6;
  request.from = kBase + 60;
  request.to = kBase + 180;
  std::ostringstream out;
  EXPECT_EQ(export_csv(plugin, reader, request, out), 3u);
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(parse_csv(out.str(), rows)) << out.str();
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<std::string>& header = rows[0];
  ASSERT_EQ(header.size(), 1 + 58 + 2u);
  EXPECT_EQ(header.front(), "time");
  EXPECT_EQ(header[59], "开关机");
  EXPECT_EQ(header[60], "active_alarms");
  const auto column = [&](const std::string& key) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), key) - header.begin());
  };
  ASSERT_LT(column("回风温度当前值"), header.size());
  ASSERT_LT(column("回风湿度当前值"), header.size());
  for (std::size_t r = 1; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(rows[r].size(), header.size());
    EXPECT_EQ(rows[r][0], "2026-12-18 10:0" + std::to_string(r) + ":00");
    EXPECT_EQ(rows[r][column("回风温度当前值")], "23." + std::to_string(1 + r));
    EXPECT_EQ(rows[r][column("回风湿度当前值")], "55.5");
    EXPECT_EQ(rows[r][59], r % 2 ? "开机" : "关机");
    EXPECT_EQ(rows[r][60], "地面漏水报警, 火警故障");
  }
  // The list of alarms holds a comma: quoted, as RFC 4180 has it.
  EXPECT_NE(out.str().find(",\"地面漏水报警, 火警故障\"\r\n"), std::string::npos);
  EXPECT_NE(out.str().substr(0, 3), "\xEF\xBB\xBF");
}

// --ids: the columns and values as the MQTT values message has them.
TEST_F(Export, ByIdsHasTheProfilesIdsRoundedValuesPowerAndAlarmIds) {
  {
    HistoryStore store({db}, kRecordSize, quick());
    for (unsigned i = 0; i < 2; ++i) {
      std::vector<unsigned char> record = make_record(6, stamp_after(i * 60), i);
      std::fill(record.begin() + 4, record.begin() + kStampAt, 0);
      set_word(record, 3, 231 + i);
      record[kPowerCoil] = i % 2;
      record[kDiscreteInput1 + 2] = 1;  // water on the floor
      add(store, 6, record);
    }
    ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  }
  const Plugin plugin(KR40_PLUGIN_PATH);
  const DeviceProfile profile = read_device_profile(profile_path(KR40_PLUGIN_PATH, "kr40"));
  ExportRequest request;
  request.data_id = 6;
  request.ids = &profile;
  std::ostringstream out;
  EXPECT_EQ(export_csv(plugin, HistoryReader(db), request, out), 2u);
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(parse_csv(out.str(), rows)) << out.str();
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::string>& header = rows[0];
  ASSERT_EQ(header.size(), 1 + 58 + 2u);
  EXPECT_EQ(header[1], "software_version");
  EXPECT_EQ(header[59], "power");
  EXPECT_EQ(header[60], "active_alarms");
  const auto column = [&](const std::string& id) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), id) - header.begin());
  };
  ASSERT_LT(column("return_air_temperature"), header.size());
  for (std::size_t r = 1; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(rows[r].size(), header.size());
    EXPECT_EQ(rows[r][0], iso8601_local(kBase + static_cast<std::int64_t>(r - 1) * 60));
    EXPECT_EQ(rows[r][column("return_air_temperature")], "23." + std::to_string(r));
    EXPECT_EQ(rows[r][column("total_active_power")], "0");  // a whole number, no decimals
    EXPECT_EQ(rows[r][59], r % 2 ? "off" : "on");
    EXPECT_EQ(rows[r][60], "floor_water_leak");
  }
}

TEST_F(Export, StartsWithAByteOrderMarkForSpreadsheetsAndStillHasAHeaderWithoutRecords) {
  { HistoryStore store({db}, kRecordSize, quick()); }
  const Plugin plugin(KR40_PLUGIN_PATH);
  ExportRequest request;
  request.data_id = 6;
  request.excel = true;
  std::ostringstream out;
  EXPECT_EQ(export_csv(plugin, HistoryReader(db), request, out), 0u);
  ASSERT_EQ(out.str().substr(0, 3), "\xEF\xBB\xBF");
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(parse_csv(out.str().substr(3), rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), 61u);
}

TEST(CsvField, QuotesWhatRfc4180AsksToQuote) {
  struct Case {
    const char* text;
    const char* field;
  };
  const Case cases[] = {
      {"回风温度当前值", "回风温度当前值"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"on\"", "\"say \"\"on\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"line\n", "\"line\n\""},
      {"“回风：A路冷却水出水温度”", "“回风：A路冷却水出水温度”"},  // not ASCII quotes
  };
  for (const Case& c : cases) EXPECT_EQ(csv_field(c.text), c.field) << c.text;
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(parse_csv(csv_field("x,\"y\"\r\nz") + "," + csv_field("w") + "\r\n", rows));
  EXPECT_THAT(rows, ElementsAre(ElementsAre("x,\"y\"\r\nz", "w")));
}

}  // namespace
