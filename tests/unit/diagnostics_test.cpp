#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_host.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The link's thread reports failed exchanges while callers' threads send
// queries: every line of the output must still be one whole line.
TEST(Diagnostics, LinesFromSeveralThreadsStayWhole) {
  constexpr int kCalls = 2000;
  DeviceRig rig;
  CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        int reply = 0;
        int length = 0;
        rig.device.DeviceIoControl(0, nullptr, 0, &reply, sizeof reply, length);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) rig.device.on_error();
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream output(GetCapturedStdout());
  int lines = 0;
  for (std::string line; std::getline(output, line); ++lines) {
    ASSERT_TRUE(line == "KR40::DeviceIoControl 0" || line == "SPModbus get error") << line;
  }
  EXPECT_EQ(lines, 4 * kCalls);
}

}  // namespace
