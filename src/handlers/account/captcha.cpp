#include "handlers/account/captcha.h"

#include <chrono>

#include "handlers/common/reply.h"
#include "infra/i18n/translate.h"
#include "services/accounts/captcha.h"

namespace quendal {

bool CaptchaRateAllow(const std::string& rate_key, int limit, int64_t window_seconds) {
  return ProcessCaptchaRateLimiter().Allow(rate_key, limit, window_seconds);
}

void HandleAPICaptchaNew(http::Request& r, http::Response& w) {
  if (r.method != "GET") {
    WriteErr(w, 405, 405, T("error_invalid_request"));
    return;
  }
  if (!CaptchaRateAllow("captcha:" + GetClientIP(r), kCaptchaRateLimit, kCaptchaRateWindowSeconds)) {
    WriteErr(w, 429, 429, T("error_captcha_rate"));
    return;
  }
  Result<NewCaptchaResult> captcha = NewCaptcha();
  if (!captcha) {
    WriteErr(w, 500, 500, T("error_request_failed"));
    return;
  }
  w.headers.Set("Cache-Control", "no-store");
  WriteOK(w, nlohmann::json{{"key", captcha->key}, {"image", captcha->image}}, "");
}

void StartCaptchaPurge() {
  // The store and the rate map are finished before the task is, so they are
  // destroyed after it at exit, when the task has stopped.
  static CaptchaPurgeTask task(ProcessCaptchaStore(), ProcessCaptchaRateLimiter(), kCaptchaPurgeInterval);
}

}  // namespace quendal
