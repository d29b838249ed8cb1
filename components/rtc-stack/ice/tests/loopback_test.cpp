#include <gtest/gtest.h>

#include "loopback_driver.hpp"

namespace rtc::ice::testing {
namespace {

using namespace std::chrono_literals;

TEST(IceLoopback, TwoAgentsConnectOverLoopbackUdp) {
  // A bounded wait, not a speed figure: the bench prints how long it takes.
  EXPECT_TRUE(connect_over_loopback(10000ms).has_value());
}

}  // namespace
}  // namespace rtc::ice::testing
