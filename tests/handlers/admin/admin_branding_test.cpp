// The branding endpoints behind a real server with the real login: the
// favicon upload and clear with /favicon.ico serving what they leave, the
// logo upload served from /cache/logo/, and every other /cache/ path
// forbidden.
#include "handlers/admin/admin_branding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "handlers/admin/admin_console.h"
#include "handlers/public/cache_routes.h"
#include "handlers/public/static_routes.h"
#include "handlers/served_router.h"
#include "services/branding/favicon_files.h"
#include "services/branding/logo_files.h"
#include "platform/json.h"
#include "services/chat_test_env.h"
#include "support/raw_http.h"
#include "support/test_images.h"

namespace quendal {
namespace {

using nlohmann::json;
using testing::RawResponse;

// Shared by the bodies and the Content-Type header given to served_; if the two differed, the
// server would find no parts. It must not occur in the data of a part.
constexpr const char* kBoundary = "q-brand-boundary";

struct Part {
  std::string name;
  std::string file_name;  // "" for a plain field
  std::string data;
};

// Each part is a delimiter line, its headers, an empty line and the data. The final delimiter ends
// in two extra dashes, without which the body would be incomplete.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // The file name is what makes a part a file. The type sent is always the neutral octet-stream,
    // so it gives no hint of the image format.
    if (!p.file_name.empty()) body += "; filename=\"" + p.file_name + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// With exceptions off, a body that is not JSON becomes a discarded value instead of throwing, and
// the comparison after it fails normally.
json Body(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

class AdminBrandingTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = AddUser("boss");
    // The role is raised before the login below, so the administrator's session begins with it.
    db_->Exec("UPDATE qd_users SET role = 1 WHERE id = " + std::to_string(admin_));
    user_ = AddUser("owner");
    ASSERT_TRUE(RegisterAdminRoutes(served_.router).ok());
    // The last argument is the content of the built-in icon, a text that is easy to recognise in a
    // response.
    ASSERT_TRUE(RegisterStaticRoutes(served_.router, "", "builtin-bytes").ok());
    ASSERT_TRUE(RegisterCacheRoutes(served_.router).ok());
    ASSERT_TRUE(served_.Start(1, 4));
    admin_cookies_ = served_.Login(admin_, "boss");
  }
  void TearDown() override {
    // The server stops first, because its handlers use the database that the base class takes
    // down.
    served_.Stop();
    ChatDbTest::TearDown();
  }
  RawResponse Post(const std::string& target, const std::vector<Part>& parts, const std::string& cookies) {
    // No parts means a truly empty body, as the clear endpoint is called, and not a lone closing
    // delimiter.
    return served_.Send("POST", target, cookies, parts.empty() ? "" : Multipart(parts));
  }
  RawResponse Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // No cookies are sent: the icon and the logos have to be available to visitors without a
    // login.
    return served_.Send("GET", target, "", "", std::move(headers));
  }

  testing::ServedRouter served_{std::string("multipart/form-data; boundary=") + kBoundary};
  int64_t admin_ = 0, user_ = 0;
  std::string admin_cookies_;
};

TEST_F(AdminBrandingTest, OnlyTheAdministratorMayChangeTheBranding) {
  const std::string owner = served_.Login(user_, "owner");
  // Without a login the answer is 401, with an ordinary account's login 403. The part sent fits
  // none of the endpoints, so access has to be decided before the form is examined.
  for (const char* target : {"/api/admin/logo-upload", "/api/admin/favicon", "/api/admin/favicon/clear"}) {
    EXPECT_EQ(Post(target, {{"x", "", "y"}}, "").status, 401) << target;
    EXPECT_EQ(Post(target, {{"x", "", "y"}}, owner).status, 403) << target;
  }
}

TEST_F(AdminBrandingTest, BodiesOverTheUploadCapsAreRefusedFromTheirHead) {
  // The file data alone is one byte over the cap, and the multipart framing adds to that, so the
  // request is too large whatever the form contains.
  const struct {
    const char* target;
    std::size_t bytes;
    std::string message;
  } cases[] = {
      {"/api/admin/logo-upload", kLogoUploadBodyBytes + 1, T("admin.logo.err_too_large")},
      {"/api/admin/favicon", kFaviconUploadBodyBytes + 1, Tf("admin.favicon.err_too_large", kFaviconMaxKiB)},
  };
  for (const auto& c : cases) {
    RawResponse res = Post(c.target, {{"file", "big.png", std::string(c.bytes, 'x')}}, admin_cookies_);
    EXPECT_EQ(res.status, 400) << c.target;
    EXPECT_EQ(Body(res)["message"], c.message) << c.target;
  }
}

TEST_F(AdminBrandingTest, FaviconUploadIsServedAndClearGoesBackToTheBuiltIn) {
  EXPECT_EQ(Get("/favicon.ico").body, "builtin-bytes");

  // A file under another field name counts as no file chosen.
  RawResponse missing = Post("/api/admin/favicon", {{"other", "x.png", "x"}}, admin_cookies_);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Body(missing)["message"], T("admin.favicon.err_select"));
  // The width is one pixel over the limit while the height is exactly on it. The message names the
  // limit first and then the actual size.
  RawResponse too_big = Post("/api/admin/favicon", {{"favicon", "a.png", testing::SolidPng(257, 256)}}, admin_cookies_);
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(Body(too_big)["message"], Tf("admin.favicon.err_size_large", 256, 256, 257, 256));

  const std::string icon = testing::SolidPng(16, 16);
  RawResponse up = Post("/api/admin/favicon", {{"favicon", "16.png", icon}}, admin_cookies_);
  ASSERT_EQ(up.status, 200) << up.body;
  const json data = Body(up)["data"];
  // The revision is part of the icon's address, so a new upload gets a new address and a browser
  // does not keep showing its cached icon.
  const std::string rev = std::to_string(data["revision"].get<int64_t>());
  EXPECT_EQ(data["href"], "/favicon.ico?v=" + rev);
  EXPECT_EQ(data["type"], "image/png");
  EXPECT_EQ(data["custom"], true);
  RawResponse served = Get("/favicon.ico");
  EXPECT_EQ(served.body, icon);
  EXPECT_EQ(served.Header("Content-Type"), "image/png");
  EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");
  // Unlike a logo, the icon is sent without a modification date.
  EXPECT_EQ(served.Header("Last-Modified"), "");
  // Its own path is never served.
  RawResponse direct = Get(data["url"].get<std::string>());
  EXPECT_EQ(direct.status, 403);
  EXPECT_EQ(direct.body, "Forbidden\n");

  RawResponse cleared = Post("/api/admin/favicon/clear", {}, admin_cookies_);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(Body(cleared)["data"]["type"], "image/x-icon");
  EXPECT_EQ(Body(cleared)["message"], T("admin.favicon.reset_done"));
  EXPECT_EQ(Get("/favicon.ico").body, "builtin-bytes");
}

TEST_F(AdminBrandingTest, LogoUploadIsServedWithLastModifiedAndTheRestOfCacheIsForbidden) {
  const std::string png = testing::SolidPng(120, 40);
  // The name ends in .png but the content is SVG text, so an acceptable extension alone does not
  // let a file through.
  RawResponse refused = Post("/api/admin/logo-upload", {{"logo", "logo.png", "<svg></svg>"}}, admin_cookies_);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused)["message"], T("admin.logo.err_ext"));

  // The surface field selects which logo is replaced and appears in the stored name as user_logo.
  RawResponse up = Post("/api/admin/logo-upload", {{"surface", "", "user"}, {"logo", "brand.png", png}}, admin_cookies_);
  ASSERT_EQ(up.status, 200) << up.body;
  const json data = Body(up)["data"];
  EXPECT_EQ(data["surface"], "user");
  const std::string url = data["url"];
  EXPECT_EQ(data["logo"], url);
  // Only the start of the address is compared, as the rest of the name is chosen by the server.
  EXPECT_EQ(url.rfind("/cache/logo/user_logo.", 0), 0u) << url;
  EXPECT_EQ(Body(up)["message"], T("admin.logo.uploaded"));

  RawResponse served = Get(url);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, png);
  EXPECT_EQ(served.Header("Content-Type"), "image/png");
  const std::string modified = served.Header("Last-Modified");
  EXPECT_FALSE(modified.empty());
  // Sending the served date straight back must give 304, which lets a browser reuse its copy.
  EXPECT_EQ(Get(url, {{"If-Modified-Since", modified}}).status, 304);

  // Inside /cache/logo/ a name that matches no logo is simply not found, while the paths below,
  // outside that folder, are forbidden.
  RawResponse upper = Get("/cache/logo/SITE_LOGO.png");
  EXPECT_EQ(upper.status, 404);
  EXPECT_EQ(upper.body, "404 page not found\n");
  EXPECT_EQ(Get("/cache/logo/site_logo.none.png").status, 404);
  for (const char* target : {"/cache/config.json", "/cache/site_embed.json", "/cache/"}) {
    RawResponse r = Get(target);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "Forbidden\n") << target;
  }
  // Under /cache/logo/ a POST gets the same 403 as the closed paths, not a 404 or 405.
  EXPECT_EQ(served_.Send("POST", "/cache/logo/x", "", "").status, 403);
}

}  // namespace
}  // namespace quendal
