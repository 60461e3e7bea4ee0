/*
 * Counts failed logins in two maps, one keyed by account and one by client address, both behind a
 * single mutex, and turns each count into a time before which the next attempt must wait.
 * WaitSeconds only reads, so asking never counts as a failure; RecordFailure charges both maps,
 * and RecordSuccess drops only the account's entry. The clock is never read here: waits are worked
 * out from the `now` passed in.
 */
#include "services/accounts/login_throttle.h"

#include <algorithm>

namespace quendal {
namespace {

// The wait that the `failures`-th failure imposes under `threshold`.
int64_t WaitAfter(int failures, int threshold) {
  if (failures < threshold) return 0;
  int64_t wait = kFirstLoginWaitSeconds;
  // With threshold 5, failure 5 waits 30 s, failure 6 waits 60 and failure 9 waits 480; failure 10
  // reaches 960, which the min below cuts to 900. Stopping at the cap also keeps a huge count from
  // overflowing the doubling.
  for (int i = threshold; i < failures && wait < kMaxLoginWaitSeconds; ++i) wait *= 2;
  return std::min(wait, kMaxLoginWaitSeconds);
}

bool Forgotten(const auto& record, int64_t now) { return now >= record.wait_until + kLoginThrottleWindowSeconds; }

}  // namespace

int64_t LoginThrottle::WaitOf(const Records& records, std::string_view key, int64_t now) {
  const auto it = records.find(std::string(key));
  if (it == records.end()) return 0;
  return std::max<int64_t>(0, it->second.wait_until - now);
}

void LoginThrottle::Fail(Records& records, std::string_view key, int threshold, int64_t now) {
  auto it = records.find(std::string(key));
  if (it != records.end() && Forgotten(it->second, now)) {
    records.erase(it);
    it = records.end();
  }
  if (it == records.end()) {
    if (records.size() >= kMaxLoginThrottleEntries) {
      // The full sweep runs only for a new key in a full map. If it frees nothing, the entry with
      // the oldest failure makes room.
      std::erase_if(records, [now](const auto& entry) { return Forgotten(entry.second, now); });
    }
    if (records.size() >= kMaxLoginThrottleEntries) {
      records.erase(std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.second.last_failure < b.second.last_failure;
      }));
    }
    it = records.emplace(std::string(key), Record{}).first;
  }
  Record& record = it->second;
  ++record.failures;
  record.last_failure = now;
  // Below the threshold the wait is 0, so wait_until is `now` and the forgetting window runs from
  // the failure itself.
  record.wait_until = now + WaitAfter(record.failures, threshold);
}

int64_t LoginThrottle::WaitSeconds(std::string_view account, std::string_view address, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  return std::max(WaitOf(accounts_, account, now), WaitOf(addresses_, address, now));
}

void LoginThrottle::RecordFailure(std::string_view account, std::string_view address, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  Fail(accounts_, account, kAccountFailuresBeforeWait, now);
  Fail(addresses_, address, kAddressFailuresBeforeWait, now);
}

void LoginThrottle::RecordSuccess(std::string_view account) {
  std::lock_guard<std::mutex> lock(mu_);
  accounts_.erase(std::string(account));
}

void LoginThrottle::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  accounts_.clear();
  addresses_.clear();
}

LoginThrottle& ProcessLoginThrottle() {
  static LoginThrottle throttle;
  return throttle;
}

}  // namespace quendal
