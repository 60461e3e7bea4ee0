// Throttling of password logins, against guessing: an account that keeps
// failing, or a client address that keeps failing across accounts, must
// wait longer and longer between attempts. It never locks anyone out for
// good: the wait is capped, and a quiet spell forgets the failures.
//
// Rules (the numbers are the constants below):
// - failures are counted per account and per client address; a count
//   holds while each failure comes within kLoginThrottleWindowSeconds of
//   the end of the wait the one before imposed;
// - once an account has failed kAccountFailuresBeforeWait times (an
//   address kAddressFailuresBeforeWait times), each failure from then on,
//   that one included, imposes a wait from its time: kFirstLoginWaitSeconds,
//   doubling with every failure, never above kMaxLoginWaitSeconds;
// - a success resets the account's count (not the address's).
// The record of who failed lives in memory only, bounded by
// kMaxLoginThrottleEntries per kind (the oldest is dropped when full).
//
// Thread-safety: every member takes the throttle's own lock; nothing slow
// runs under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quendal {

inline constexpr int kAccountFailuresBeforeWait = 5;
inline constexpr int kAddressFailuresBeforeWait = 20;
inline constexpr int64_t kLoginThrottleWindowSeconds = 15 * 60;
inline constexpr int64_t kFirstLoginWaitSeconds = 30;
inline constexpr int64_t kMaxLoginWaitSeconds = 15 * 60;
inline constexpr std::size_t kMaxLoginThrottleEntries = 100000;

class LoginThrottle {
 public:
  // Seconds to wait before a login for `account` from `address` may be
  // tried; 0 when it may be tried now. `account` names the account as the
  // caller keys it (its id, or the typed name of an unknown one).
  int64_t WaitSeconds(std::string_view account, std::string_view address, int64_t now);
  // A failed attempt (wrong password, unknown account).
  void RecordFailure(std::string_view account, std::string_view address, int64_t now);
  // A successful login: the account starts again from no failures.
  void RecordSuccess(std::string_view account);
  // Forgets every failure.
  void Clear();

 private:
  struct Record {
    int failures = 0;
    int64_t last_failure = 0;
    int64_t wait_until = 0;  // last_failure plus the wait it imposed
  };
  using Records = std::unordered_map<std::string, Record>;

  static int64_t WaitOf(const Records& records, std::string_view key, int64_t now);
  static void Fail(Records& records, std::string_view key, int threshold, int64_t now);

  std::mutex mu_;
  Records accounts_;
  Records addresses_;
};

// The process's throttle of the login form.
LoginThrottle& ProcessLoginThrottle();

}  // namespace quendal
