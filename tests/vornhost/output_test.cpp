#include "vornhost/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Lines that several threads write to std::cerr piece by piece, as the
// host's messages are written, each come out whole.
TEST(StandardError, LinesOfThreadsWritingAtOnceComeOutWhole) {
  const std::string path = std::string(std::getenv("TEST_TMPDIR")) + "/whole_lines.err";
  std::cerr.flush();
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_GE(::dup2(file, STDERR_FILENO), 0);
  ::close(file);
  std::streambuf* const before = std::cerr.rdbuf();
  write_errors_in_whole_lines();

  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        std::cerr << "thread " << t << ": line " << i << " of " << kLines << std::endl;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::cerr << "an unended line"
            << "\nand its end\n";

  std::cerr.rdbuf(before);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::ifstream in(path);
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.insert("thread " + std::to_string(t) + ": line " + std::to_string(i) + " of " +
                      std::to_string(kLines));
    }
  }
  expected.insert("an unended line");
  expected.insert("and its end");
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(expected.count(line), 1u) << "a line run into another: " << line;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), expected.size());
}

}  // namespace
