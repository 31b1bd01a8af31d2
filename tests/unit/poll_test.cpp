#include <gtest/gtest.h>

#include "tests/support/test_host.h"

namespace {

TEST(PollRound, BuildsFromHeaders) {
  DeviceRig rig;
  rig.round();
  EXPECT_EQ(rig.controller->published.size(), 1u);
}

}  // namespace
