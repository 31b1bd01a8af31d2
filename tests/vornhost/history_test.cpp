#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vornhost/history.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::size_t kRecord = 368;

std::string record_of(unsigned char first) {
  std::string record(kRecord, '\0');
  std::iota(record.begin(), record.end(), static_cast<char>(first));
  return record;
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool append(HistoryWriter& history, const std::string& record) {
  return history.append(reinterpret_cast<const unsigned char*>(record.data()), record.size());
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::filesystem::path file = dir / "history" / "kr40-5.history";
};

TEST_F(History, AppendsWholeRecordsAfterThoseAlreadyThere) {
  {
    HistoryWriter history(file.string(), kRecord);  // makes its directory
    EXPECT_TRUE(append(history, record_of(1)));
  }
  HistoryWriter history(file.string(), kRecord);
  EXPECT_TRUE(append(history, record_of(2)));
  EXPECT_EQ(contents(file), record_of(1) + record_of(2));
}

TEST_F(History, CutsATornRecordAtTheEndWhenOpened) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << record_of(1) << record_of(2).substr(0, 100);
  CaptureStderr();
  HistoryWriter history(file.string(), kRecord);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr(": cut off a torn record of 100 bytes at the end"));
  EXPECT_TRUE(append(history, record_of(3)));
  EXPECT_EQ(contents(file), record_of(1) + record_of(3));
}

// The lowest descriptor free now.
int lowest_free() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST_F(History, ItsFileLeavesTheDescriptorsBelowSelectsLimitToTheLinks) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Where the hard limit allows it, room above select()'s range.
  if (limit.rlim_cur <= FD_SETSIZE && limit.rlim_max > FD_SETSIZE) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * FD_SETSIZE);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  const int before = lowest_free();
  HistoryWriter history(file.string(), kRecord);
  EXPECT_TRUE(append(history, record_of(1)));
  if (limit.rlim_cur > FD_SETSIZE) {
    EXPECT_EQ(lowest_free(), before);
  } else {
    EXPECT_GT(lowest_free(), before);  // no room: the file stays where it opened
  }
  EXPECT_EQ(contents(file), record_of(1));
}

TEST_F(History, RefusesARecordThatIsNotWhole) {
  HistoryWriter history(file.string(), kRecord);
  CaptureStderr();
  EXPECT_FALSE(append(history, record_of(1).substr(0, 367)));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("a record of 367 bytes, not 368, is not stored"));
  EXPECT_EQ(contents(file), "");
}

TEST_F(History, UndoesARecordTheDiskTookOnlyInPart) {
  HistoryWriter history(file.string(), kRecord);
  ASSERT_TRUE(append(history, record_of(1)));
  // A file size limit in mid-record: the write stops short of it.
  const auto previous_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  getrlimit(RLIMIT_FSIZE, &previous);
  rlimit limit = previous;
  limit.rlim_cur = kRecord + 100;
  setrlimit(RLIMIT_FSIZE, &limit);
  CaptureStderr();
  const bool stored = append(history, record_of(2));
  const std::string told = GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &previous);
  signal(SIGXFSZ, previous_handler);
  EXPECT_FALSE(stored);
  EXPECT_THAT(told, HasSubstr("record not stored"));
  EXPECT_EQ(contents(file), record_of(1));
  EXPECT_TRUE(append(history, record_of(3)));
  EXPECT_EQ(contents(file), record_of(1) + record_of(3));
}

}  // namespace
