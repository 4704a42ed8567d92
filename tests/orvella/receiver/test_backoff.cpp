#include <gtest/gtest.h>

#include <string>

#include "orvella/receiver/backoff.h"
#include "tests/support/fake_clock.h"

namespace orvella::receiver {
namespace {

using testing_support::FakeClock;

class BackoffTest : public testing::Test {
 protected:
  FakeClock clock;
  Backoff backoff{clock.fn()};
  void wait(double s) { clock.advance(Seconds(s)); }
};

TEST_F(BackoffTest, UnknownAddressesAreAllowedAnyNumberOfTimes) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(backoff.allow("192.168.1.9"));
  EXPECT_EQ(backoff.size(), 0u);
}

TEST_F(BackoffTest, AfterAFailureOneAttemptPerSecond) {
  backoff.fail("192.168.1.9");
  EXPECT_FALSE(backoff.allow("192.168.1.9"));
  EXPECT_TRUE(backoff.allow("192.168.1.10"));  // other addresses are not affected
  wait(0.999);
  EXPECT_FALSE(backoff.allow("192.168.1.9"));
  wait(0.001);
  EXPECT_TRUE(backoff.allow("192.168.1.9"));
  // The allowed attempt counts as the last attempt even without a new failure.
  EXPECT_FALSE(backoff.allow("192.168.1.9"));
  wait(1.0);
  EXPECT_TRUE(backoff.allow("192.168.1.9"));
}

TEST_F(BackoffTest, TwentiethFailureBansForTenMinutesThenStartsAfresh) {
  const std::string ip = "10.0.0.7";
  for (int i = 0; i < 19; ++i) backoff.fail(ip);  // spacing does not matter
  wait(1.0);
  EXPECT_TRUE(backoff.allow(ip));
  backoff.fail(ip);  // the 20th
  wait(1.0);
  EXPECT_FALSE(backoff.allow(ip));
  wait(598.9);
  EXPECT_FALSE(backoff.allow(ip));
  wait(0.2);
  EXPECT_TRUE(backoff.allow(ip));  // ban over: record gone
  EXPECT_EQ(backoff.size(), 0u);
  backoff.fail(ip);  // a fresh count: the first failure again, not a new ban
  wait(1.0);
  EXPECT_TRUE(backoff.allow(ip));
}

TEST_F(BackoffTest, FailuresDoNotFadeWithTime) {
  const std::string ip = "10.0.0.8";
  for (int i = 0; i < 19; ++i) {
    backoff.fail(ip);
    wait(3600.0);
  }
  backoff.fail(ip);
  EXPECT_FALSE(backoff.allow(ip));
  wait(599.0);
  EXPECT_FALSE(backoff.allow(ip));
}

TEST_F(BackoffTest, SuccessClearsTheCount) {
  const std::string ip = "10.0.0.9";
  for (int i = 0; i < 19; ++i) backoff.fail(ip);
  backoff.success(ip);
  EXPECT_TRUE(backoff.allow(ip));
  backoff.fail(ip);  // one failure, not the 20th
  wait(1.0);
  EXPECT_TRUE(backoff.allow(ip));
}

TEST_F(BackoffTest, PruningAboveTheLimitKeepsOnlyBans) {
  for (int i = 0; i < 20; ++i) backoff.fail("10.9.9.9");  // banned
  for (std::size_t i = 0; i < Backoff::PRUNE_ABOVE; ++i) {
    backoff.fail("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  EXPECT_EQ(backoff.size(), Backoff::PRUNE_ABOVE + 1);  // at the limit nothing is pruned yet
  backoff.fail("10.2.0.1");  // above the limit: everything not banned goes first
  EXPECT_EQ(backoff.size(), 2u);
  EXPECT_FALSE(backoff.allow("10.9.9.9"));
  EXPECT_TRUE(backoff.allow("10.1.0.1"));

  // A flood from ever new addresses keeps the table near the limit.
  for (int i = 0; i < 20000; ++i) {
    backoff.fail("10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  EXPECT_LE(backoff.size(), Backoff::PRUNE_ABOVE + 1);
}

TEST_F(BackoffTest, ExpiredBansArePrunedToo) {
  for (int i = 0; i < 20; ++i) backoff.fail("10.9.9.9");
  wait(601.0);
  for (std::size_t i = 0; i < Backoff::PRUNE_ABOVE; ++i) {
    backoff.fail("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  backoff.fail("10.2.0.1");
  EXPECT_EQ(backoff.size(), 1u);
}

}  // namespace
}  // namespace orvella::receiver
