// The token gate on a clock of the test's own: who is let through, how long
// each failure waits, and what the log says once a minute.

#include "httpd/bearer_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "0123456789abcdefXYZ";

class BearerGateTest : public ::testing::Test {
 protected:
  BearerGate::Pace pace() const {
    BearerGate::Pace p;
    p.first_delay = 250ms;
    p.max_delay = 2000ms;
    p.log_every = 60s;
    p.forget_after = 600s;
    p.clients = 3;
    return p;
  }

  std::unique_ptr<BearerGate> gate(BearerGate::Pace p) {
    return std::make_unique<BearerGate>(
        kToken, [this](const std::string& line) { lines.push_back(line); }, p,
        [this] { return now; });
  }

  static HttpRequest request(const std::string& client, const std::string& authorization) {
    HttpRequest req;
    req.client = client;
    if (!authorization.empty()) req.headers.emplace_back("authorization", authorization);
    return req;
  }

  // The delay of one failure from `client`, -1 ms when it was let through.
  std::chrono::milliseconds attempt(BearerGate& g, const std::string& client,
                                    const std::string& authorization) {
    HttpResponse refusal;
    if (g.admits(request(client, authorization), refusal)) return -1ms;
    EXPECT_EQ(refusal.status, 401);
    EXPECT_THAT(refusal.header("WWW-Authenticate"), ::testing::StartsWith("Bearer"));
    return refusal.delay;
  }

  BearerGate::Clock::time_point now = BearerGate::Clock::time_point() + 1000h;
  std::vector<std::string> lines;
};

TEST_F(BearerGateTest, LetsTheTokenThroughUnderAnySpellingOfTheScheme) {
  const auto g = gate(pace());
  EXPECT_EQ(attempt(*g, "10.0.0.1", "Bearer " + kToken), -1ms);
  EXPECT_EQ(attempt(*g, "10.0.0.1", "bearer " + kToken), -1ms);
  for (const std::string& wrong :
       {std::string(), std::string("Bearer"), std::string("Bearer "), "Basic " + kToken,
        "Bearer " + kToken + "x", "Bearer " + kToken.substr(1), "Bearer  " + kToken}) {
    EXPECT_GE(attempt(*g, "10.0.0.2", wrong), 0ms) << wrong;
  }
  EXPECT_TRUE(lines.size() == 1 && lines[0].find(kToken) == std::string::npos);
}

TEST_F(BearerGateTest, EachFailureOfAClientWaitsLongerUpToTheBound) {
  const auto g = gate(pace());
  const std::vector<std::chrono::milliseconds> expected = {250ms,  500ms,  1000ms,
                                                           2000ms, 2000ms, 2000ms};
  for (const auto delay : expected) EXPECT_EQ(attempt(*g, "10.0.0.1", "Bearer wrong"), delay);
  // Another address starts afresh; the token itself resets its own client.
  EXPECT_EQ(attempt(*g, "10.0.0.2", "Bearer wrong"), 250ms);
  EXPECT_EQ(attempt(*g, "10.0.0.1", "Bearer " + kToken), -1ms);
  EXPECT_EQ(attempt(*g, "10.0.0.1", "Bearer wrong"), 250ms);
  EXPECT_EQ(attempt(*g, "10.0.0.1", "Bearer wrong"), 500ms);
  // A client quiet long enough is forgiven.
  now += 601s;
  EXPECT_EQ(attempt(*g, "10.0.0.1", "Bearer wrong"), 250ms);
}

TEST_F(BearerGateTest, RemembersABoundedNumberOfClientsForgettingTheQuietestFirst) {
  const auto g = gate(pace());
  for (const char* client : {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    attempt(*g, client, "Bearer wrong");
    now += 1s;
  }
  attempt(*g, "10.0.0.1", "Bearer wrong");  // the third failure of .1, now the busiest
  now += 1s;
  attempt(*g, "10.0.0.4", "Bearer wrong");  // goes in, .2 (the quietest) out
  EXPECT_EQ(attempt(*g, "10.0.0.1", "Bearer wrong"), 2000ms);
  EXPECT_EQ(attempt(*g, "10.0.0.2", "Bearer wrong"), 250ms);
}

TEST_F(BearerGateTest, FailuresAreLoggedOnceAMinuteWithTheirCountAndAddresses) {
  auto g = gate(pace());
  attempt(*g, "10.0.0.1", "Bearer wrong");
  ASSERT_EQ(lines.size(), 1U);  // the first at once
  EXPECT_EQ(lines[0],
            "1 request without the right token since the last such line, from 10.0.0.1 (1)");
  for (int i = 0; i < 5; ++i) attempt(*g, "10.0.0.2", "Bearer wrong");
  attempt(*g, "10.0.0.1", "");
  now += 30s;
  g->log_if_due();
  EXPECT_EQ(lines.size(), 1U);  // not within the minute
  now += 31s;
  g->log_if_due();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[1],
            "6 requests without the right token since the last such line, from 10.0.0.2 (5), "
            "10.0.0.1 (1)");
  now += 120s;
  g->log_if_due();
  EXPECT_EQ(lines.size(), 2U);  // nothing new, nothing said
  attempt(*g, "10.0.0.3", "Bearer wrong");
  ASSERT_EQ(lines.size(), 3U);  // a minute has passed: at once
  EXPECT_THAT(lines[2], HasSubstr("from 10.0.0.3 (1)"));
  attempt(*g, "10.0.0.3", "Bearer wrong");
  EXPECT_EQ(lines.size(), 3U);
  g.reset();  // what is left is said at the end
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_THAT(lines[3], HasSubstr("1 request without"));
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr(kToken)));
}

TEST_F(BearerGateTest, ALineNamesAFewAddressesAndCountsTheRest) {
  BearerGate::Pace p = pace();
  p.clients = 100;
  const auto g = gate(p);
  attempt(*g, "10.0.1.0", "");
  for (int i = 1; i <= 12; ++i) attempt(*g, "10.0.1." + std::to_string(i), "");
  now += 60s;
  g->log_if_due();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_THAT(lines[1], HasSubstr("12 requests without"));
  EXPECT_THAT(lines[1], HasSubstr(" and 4 more addresses"));
}

}  // namespace
