#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "core/config.h"
#include "history/history_sink.h"
#include "tests/history/history_fixture.h"

namespace {

using ::testing::HasSubstr;

class NoSite : public SiteView {
 public:
  std::vector<DeviceStatus> devices() const override { return {}; }
  void command(unsigned, const ControlRequest&, const std::string&, const std::string&,
               std::function<void(const CommandOutcome&)> done) override {
    done(CommandOutcome{});
  }
};

Json::Value json(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

using Sink = HistoryTest;

// Made as the run makes it: from the configuration's members, relative to its
// folder; each round's record reaches the database.
TEST_F(Sink, StoresEachRoundOfTheRunInTheConfiguredFile) {
  NoSite site;
  const Json::Value db_member("site/records.db");
  Json::Value also(Json::objectValue);
  also["history_keep_days"] = 30;
  const std::vector<DeviceRef> devices = {{9, "kr40", "tcp:127.0.0.1:502", 1, "device 9"}};
  const SinkKind kind = history_sink_kind();
  EXPECT_STREQ(kind.section, "history_db");
  EXPECT_TRUE(kind.always);
  EXPECT_THAT(kind.also, ::testing::ElementsAre("history_keep_days", "history_max_mb"));
  const std::optional<SinkPlan> plan = kind.plan({db_member, dir.string(), devices, also});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->listens.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "site")) << "planning made the database";
  std::shared_ptr<EventSink> sink = plan->open(site);
  ASSERT_TRUE(sink);
  auto* history = dynamic_cast<HistorySink*>(sink.get());
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->store().settings().path, (dir / "site/records.db").string());
  EXPECT_EQ(history->store().settings().keep_days, 30);
  const auto record = make_record(9, stamp_after(3), 9);
  sink->on_round({devices[0],
                  {kBase + 3, "2026-12-18 10:00:03"},
                  record.data(),
                  record.size(),
                  std::chrono::milliseconds(400),
                  nullptr});
  ASSERT_TRUE(history->store().flush(std::chrono::seconds(10)));
  EXPECT_EQ(history->counters().stored, 1);
  const auto stored = all_records((dir / "site/records.db").string(), 9);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].record, record);
}

TEST_F(Sink, TakesTheDefaultsWithoutItsMembers) {
  const HistorySettings settings =
      parse_history_settings(Json::Value(), Json::Value(), Json::Value(), "/etc/site");
  EXPECT_EQ(settings.path, "/etc/site/history.db");
  EXPECT_EQ(settings.keep_days, 90);
  EXPECT_FALSE(settings.max_mb);
  EXPECT_EQ(
      parse_history_settings(Json::Value("/var/h.db"), Json::Value(0), Json::Value(512), "/etc")
          .path,
      "/var/h.db");
  // Installed, the history lies in the state directory unless the
  // configuration says otherwise.
  const std::string state = "/var/lib/vornhost/history.db";
  EXPECT_EQ(parse_history_settings(Json::Value(), Json::Value(), Json::Value(), "/etc", state).path,
            state);
  EXPECT_EQ(
      parse_history_settings(Json::Value("h.db"), Json::Value(), Json::Value(), "/etc", state).path,
      "/etc/h.db");
}

TEST_F(Sink, RefusesMembersItCannotUse) {
  struct Case {
    const char* db;
    const char* keep_days;
    const char* max_mb;
    const char* message;
  };
  const Case cases[] = {
      {"5", "null", "null", "history_db: must be a non-empty text"},
      {"\"\"", "null", "null", "history_db: must be a non-empty text"},
      {"null", "-1", "null", "history_keep_days: must be a whole number from 0 to 36500"},
      {"null", "\"90\"", "null", "history_keep_days: must be a whole number"},
      {"null", "1.5", "null", "history_keep_days: must be a whole number"},
      {"null", "null", "0", "history_max_mb: must be a whole number from 1 to 1048576"},
      {"null", "null", "18446744073709551615", "history_max_mb: must be a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      parse_history_settings(json(c.db), json(c.keep_days), json(c.max_mb), dir.string());
      ADD_FAILURE() << "taken";
    } catch (const ConfigError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST_F(Sink, ADatabaseThatCannotBeOpenedIsRefusedByItsPlan) {
  std::filesystem::create_directories(dir / "taken");
  const Json::Value db_member((dir / "taken").string());
  const std::vector<DeviceRef> devices = {{1, "kr40", "tcp:127.0.0.1:502", 1, "device 1"}};
  try {
    history_sink_kind().plan({db_member, dir.string(), devices});
    ADD_FAILURE() << "planned";
  } catch (const ConfigError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot open: a directory"));
  }
}

}  // namespace
