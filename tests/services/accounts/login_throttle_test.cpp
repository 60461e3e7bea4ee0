#include "services/accounts/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendal {
namespace {

constexpr int64_t kT0 = 1'800'000'000;

// Fails `account` from `address` each time it may be tried, and gives the
// wait each failure imposed.
std::vector<int64_t> FailWheneverAllowed(LoginThrottle& throttle, const std::string& account,
                                         const std::string& address, int failures, int64_t& now) {
  std::vector<int64_t> waits;
  for (int i = 0; i < failures; ++i) {
    now += throttle.WaitSeconds(account, address, now);
    throttle.RecordFailure(account, address, now);
    waits.push_back(throttle.WaitSeconds(account, address, now));
  }
  return waits;
}

TEST(LoginThrottleTest, AnAccountWaitsLongerAfterEachFailureUpToTheCapButNeverForGood) {
  LoginThrottle throttle;
  int64_t now = kT0;
  const std::vector<int64_t> waits = FailWheneverAllowed(throttle, "id:7", "198.51.100.1", 12, now);
  const std::vector<int64_t> expected = {0, 0, 0, 0, 30, 60, 120, 240, 480, 900, 900, 900};
  EXPECT_EQ(waits, expected);
  // Within the wait every attempt is refused, whatever address it comes from.
  EXPECT_EQ(throttle.WaitSeconds("id:7", "203.0.113.9", now + 899), 1);
  EXPECT_EQ(throttle.WaitSeconds("id:7", "198.51.100.1", now + 900), 0);
  // Another account from the same address is not held up.
  EXPECT_EQ(throttle.WaitSeconds("id:8", "198.51.100.1", now), 0);
  // A quiet spell after the wait forgets the failures.
  now += 900 + kLoginThrottleWindowSeconds;
  EXPECT_EQ(FailWheneverAllowed(throttle, "id:7", "198.51.100.1", 5, now), (std::vector<int64_t>{0, 0, 0, 0, 30}));
}

TEST(LoginThrottleTest, FailuresSpreadOverMoreThanTheWindowAreNotCountedTogether) {
  LoginThrottle throttle;
  for (int i = 0; i < 10; ++i) {
    const int64_t now = kT0 + i * kLoginThrottleWindowSeconds;
    throttle.RecordFailure("id:7", "198.51.100.1", now);
    EXPECT_EQ(throttle.WaitSeconds("id:7", "198.51.100.1", now), 0) << "failure " << i + 1;
  }
}

TEST(LoginThrottleTest, ASuccessResetsTheAccountButNotTheAddress) {
  LoginThrottle throttle;
  int64_t now = kT0;
  FailWheneverAllowed(throttle, "id:7", "198.51.100.1", 4, now);
  throttle.RecordSuccess("id:7");
  EXPECT_EQ(FailWheneverAllowed(throttle, "id:7", "198.51.100.1", 4, now), (std::vector<int64_t>(4, 0)));

  // One address guessing across many accounts: from its twentieth failure
  // on, it waits for every account, a fresh one included.
  LoginThrottle spread;
  for (int i = 0; i < kAddressFailuresBeforeWait - 1; ++i) spread.RecordFailure("name:u" + std::to_string(i), "198.51.100.2", kT0);
  EXPECT_EQ(spread.WaitSeconds("name:fresh", "198.51.100.2", kT0), 0);
  spread.RecordFailure("name:last", "198.51.100.2", kT0);
  EXPECT_EQ(spread.WaitSeconds("name:fresh", "198.51.100.2", kT0), kFirstLoginWaitSeconds);
  EXPECT_EQ(spread.WaitSeconds("name:fresh", "198.51.100.3", kT0), 0);
  spread.RecordSuccess("name:fresh");
  EXPECT_EQ(spread.WaitSeconds("name:other", "198.51.100.2", kT0), kFirstLoginWaitSeconds);
}

}  // namespace
}  // namespace quendal
