#include <signal.h>
#include <sqlite3.h>

#include <map>
#include <random>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/sqlite.h"
#include "tests/e2e/process.h"
#include "tests/history/history_fixture.h"

namespace {

const std::vector<std::string> kWriterChild = {WRITER_CHILD_COMMAND};

// The last "stored N" the writer said: records it saw committed.
std::int64_t last_told(const std::string& out) {
  std::int64_t told = 0;
  const std::regex line("stored (\\d+)\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    told = std::stoll((*it)[1]);
  }
  return told;
}

unsigned number_of(const StoredRecord& record) {
  unsigned n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | record.record[4 + i];
  return n;
}

using Killed = HistoryTest;

// Killed at random moments while it commits, run after run into the same
// file: the database stays whole and holds every record each run said was
// committed, in order, with no gap and nothing torn, and later runs take
// nothing of the earlier ones away.
TEST_F(Killed, WriterLeavesAWholeDatabaseWithEveryCommittedRecord) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_ms(0, 300);
  std::map<unsigned, std::size_t> committed;  // by run
  for (unsigned run = 1; run <= 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::int64_t told = 0;
    {
      Process writer(kWriterChild, {db, std::to_string(run)});
      // Killed some time after its first commit, wherever it is then.
      ASSERT_TRUE(writer.wait_for_errors([&](const std::string&) {
        return writer.out().find("stored") != std::string::npos;
      })) << writer.err();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
      writer.signal(SIGKILL);
      EXPECT_EQ(writer.wait_exit(), 128 + SIGKILL) << writer.err();
      told = last_told(writer.out());
      EXPECT_GT(told, 0) << writer.err();
    }
    {
      Connection check(db, SQLITE_OPEN_READONLY);
      Statement integrity(check, "PRAGMA integrity_check");
      ASSERT_TRUE(integrity.step());
      EXPECT_EQ(integrity.text(0), "ok");
    }
    // Every run so far still all there.
    for (unsigned earlier = 1; earlier <= run; ++earlier) {
      std::size_t count = 0;
      bool in_order = true;
      HistoryReader(db).records(earlier, INT64_MIN, INT64_MAX, [&](const StoredRecord& record) {
        in_order = in_order && record.record.size() == kRecordSize && number_of(record) == count;
        ++count;
        return in_order;
      });
      EXPECT_TRUE(in_order) << "run " << earlier << ": a gap or a torn record after " << count;
      if (earlier == run) {
        EXPECT_GE(count, static_cast<std::size_t>(told));
        committed[run] = count;
      } else {
        EXPECT_EQ(count, committed[earlier]);
      }
    }
  }
}

}  // namespace
