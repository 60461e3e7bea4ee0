// The captcha endpoint and the start of the captcha purge task.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/http/http_types.h"

namespace quendal {

// The endpoint hands out at most kCaptchaRateLimit captchas per client
// address within kCaptchaRateWindowSeconds, so that the store cannot be
// flooded; the purge task runs every kCaptchaPurgeInterval.
inline constexpr int kCaptchaRateLimit = 40;
inline constexpr int64_t kCaptchaRateWindowSeconds = 60;
inline constexpr std::chrono::seconds kCaptchaPurgeInterval{180};

// The endpoint's rate limit on the process-wide rate map: at most `limit`
// allowed requests per key within `window_seconds`.
bool CaptchaRateAllow(const std::string& rate_key, int limit, int64_t window_seconds);

// GET /api/v1/captcha/new: {"data":{"image":…,"key":…},"message":"","success":true}
// with Cache-Control no-store. 405 for other methods (HEAD included), 429
// past the rate limit above, 500 when drawing fails.
void HandleAPICaptchaNew(http::Request& r, http::Response& w);

// Starts the process-wide purge task (every kCaptchaPurgeInterval it drops
// expired captchas and idle rate-map keys) for the life of the process.
// Later calls do nothing.
void StartCaptchaPurge();

}  // namespace quendal
