// What the three IM senders share: the per-minute budgets, the address
// checks, the one way a message is posted, and the scrubbing of credentials
// out of error texts. Internal to services/alerts.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "services/alerts/im_senders.h"

namespace quendal::im_detail {

// A process-wide count of accepted sends in one local minute.
class MinuteBudget {
 public:
  // A send may go: fewer than `limit` (`fallback` when 0 or less) accepted
  // sends in the minute of `now`.
  bool Allows(std::chrono::system_clock::time_point now, int64_t limit, int64_t fallback);
  // One more accepted send in the minute of `now`.
  void Count(std::chrono::system_clock::time_point now);
  int64_t CountIn(std::chrono::system_clock::time_point now);

 private:
  void Roll(std::chrono::system_clock::time_point now);  // under mu_

  std::mutex mu_;
  std::string minute_;
  int64_t count_ = 0;
};

MinuteBudget& DingTalkBudget();
MinuteBudget& FeishuBudget();
MinuteBudget& TelegramBudget();

// The local minute "2026-11-18 09:05" of `now`.
std::string MinuteKey(std::chrono::system_clock::time_point now);

// The common webhook checks (length, scheme, host not an IP literal and
// allowed); the path check is the caller's. Gives the parsed raw path.
bool WebhookPasses(std::string_view webhook, const std::vector<std::string>& allowed_hosts, bool allow_insecure,
                   std::string& raw_path);

// Replaces every non-empty secret in `text` by its stand-in.
std::string Scrub(std::string text, const std::vector<std::pair<std::string, std::string>>& secrets);

// A proxy address with the password of its user information masked, and
// the pairs that scrub the proxy's address and password from texts.
std::vector<std::pair<std::string, std::string>> ProxySecrets(std::string_view proxy);

// POSTs `body` as JSON to `url` within `timeout_sec` seconds, redirects not
// followed, through `proxy` ("" for none) or the route of `env`, and gives
// at most kMaxIMReplyBytes of the answer's body whatever its status. The
// error is the client's text, unscrubbed.
Result<std::string> PostJSON(const IMSendEnv& env, const std::string& url, const std::string& body,
                             int64_t timeout_sec, const std::string& proxy);

// Base64 (standard, padded) of HMAC-SHA256 of `message` under `key`.
std::string HmacSha256Base64(std::string_view key, std::string_view message);

}  // namespace quendal::im_detail
