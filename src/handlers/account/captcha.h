// The captcha endpoint and the start of the captcha purge task.
#pragma once

#include <cstdint>
#include <string>

#include "platform/http/http_types.h"

namespace quendal {

// The endpoint's rate limit on the process-wide rate map: at most `limit`
// allowed requests per key within `window_seconds`.
bool CaptchaRateAllow(const std::string& rate_key, int limit, int64_t window_seconds);

// GET /api/v1/captcha/new: {"data":{"image":…,"key":…},"message":"","success":true}
// with Cache-Control no-store. 405 for other methods (HEAD included), 429
// past 40 captchas per client address in 60 s, 500 when drawing fails.
void HandleAPICaptchaNew(http::Request& r, http::Response& w);

// Starts the process-wide purge task (every 180 s it drops expired captchas
// and idle rate-map keys) for the life of the process. Later calls do
// nothing.
void StartCaptchaPurge();

}  // namespace quendal
