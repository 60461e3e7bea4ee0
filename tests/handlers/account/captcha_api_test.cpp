/*
 * Exercises the captcha endpoint at two levels: most tests call the handler directly with a built
 * request, and one goes through a router filled by the account route registration. Successful
 * calls add an entry to the process-wide captcha store and count against the caller's address, so
 * state outlives each test. The last test works on the rate counter itself, alongside the purge
 * start.
 */
#include "handlers/account/captcha.h"

#include <gtest/gtest.h>

#include "handlers/account/account_routes.h"
#include "platform/json.h"
#include "platform/http/router.h"
#include "services/account_test_env.h"
#include "services/accounts/captcha.h"

namespace quendal {
namespace {

using testing::MakeRequest;

// The rate map is process-wide: each test uses addresses of its own.

TEST(CaptchaAPI, AnswersKeyAndImageWithoutCaching) {
  // Measured as a baseline, not assumed to be zero, because other tests in the same process leave
  // unanswered captchas in the store.
  const std::size_t before = ProcessCaptchaStore().size();
  http::Request r = MakeRequest("GET", "/api/v1/captcha/new", "", "198.51.100.1:1000");
  http::Response w;
  HandleAPICaptchaNew(r, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  auto body = json::Parse(w.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["success"], true);
  EXPECT_EQ((*body)["message"], "");
  const auto& data = (*body)["data"];
  ASSERT_TRUE(data.is_object());
  EXPECT_EQ(data.size(), 2u);
  const std::string key = data["key"].get<std::string>();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_TRUE(data["image"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ(ProcessCaptchaStore().size(), before + 1);
  // The key is in the store: a wrong answer uses it up.
  EXPECT_FALSE(VerifyCaptcha(key, "????"));
  EXPECT_EQ(ProcessCaptchaStore().size(), before);
}

TEST(CaptchaAPI, TheFortyFirstRequestFromOneAddressIsRefused) {
  for (int i = 0; i < 40; ++i) {
    http::Response w;
    // The port changes on each pass (2000 to 2039) while the address stays the same, so the
    // refusal below proves that the count ignores the port.
    http::Request r = MakeRequest("GET", "/api/v1/captcha/new", "", "198.51.100.2:" + std::to_string(2000 + i));
    HandleAPICaptchaNew(r, w);
    ASSERT_EQ(w.status, 200) << i;
  }
  http::Response refused;
  http::Request r = MakeRequest("GET", "/api/v1/captcha/new", "", "198.51.100.2:9999");
  HandleAPICaptchaNew(r, refused);
  EXPECT_EQ(refused.status, 429);
  // Comparing the raw text also pins the key order and the trailing newline.
  EXPECT_EQ(refused.body, "{\"error_code\":429,\"message\":\"error_captcha_rate\",\"success\":false}\n");

  // Another address is not affected.
  http::Response other;
  http::Request r2 = MakeRequest("GET", "/api/v1/captcha/new", "", "198.51.100.3:1");
  HandleAPICaptchaNew(r2, other);
  EXPECT_EQ(other.status, 200);
}

TEST(CaptchaAPI, RouteAndMethods) {
  http::Router router;
  ASSERT_TRUE(RegisterAccountAPIRoutes(router).ok());

  http::Request get = MakeRequest("GET", "/api/v1/captcha/new", "", "198.51.100.4:1");
  http::Response got;
  router.Serve(get, got);
  EXPECT_EQ(got.status, 200);

  // HEAD reaches the handler through the GET pattern and is refused there.
  http::Request head = MakeRequest("HEAD", "/api/v1/captcha/new", "", "198.51.100.4:1");
  http::Response refused;
  router.Serve(head, refused);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "{\"error_code\":405,\"message\":\"error_invalid_request\",\"success\":false}\n");
}

TEST(CaptchaAPI, PurgeStartsOnce) {
  StartCaptchaPurge();
  StartCaptchaPurge();
  // With a limit of 1, the first call uses up the allowance and the second is refused, even after
  // two purge starts.
  EXPECT_TRUE(CaptchaRateAllow("captcha:purge-test", 1, 60));
  EXPECT_FALSE(CaptchaRateAllow("captcha:purge-test", 1, 60));
}

}  // namespace
}  // namespace quendal
