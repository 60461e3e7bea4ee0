// Single sign-on in headless Chromium (tests/browser/oauth_login.mjs): the
// real program, started in installed mode from a temporary project root on
// the test database, with its oauth2 section pointing at a fake identity
// provider served in this process.
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handlers/fake_idp.h"
#include "infra/db/database.h"
#include "platform/http/url.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::FreePort;
using testing::Slurp;

TEST(OAuthBrowser, SignsOnThroughTheLoginPageButton) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  {
    auto db = testing::OpenWithSchema(*tdb);
    ASSERT_TRUE(db.ok()) << db.error().message;
  }

  testing::FakeIdp idp;
  ASSERT_NE(idp.port(), 0);
  idp.SetClaims(R"({"sub":"browser-subject-7","preferred_username":"sso.walker","email":"walker@example.com"})");

  const uint16_t port = FreePort();
  const std::string site = "http://127.0.0.1:" + std::to_string(port);
  const DbSettings& db = tdb->settings();
  const nlohmann::json config = {
      {"server", {{"host", "127.0.0.1"}, {"port", port}}},
      {"database",
       {{"host", db.host}, {"port", db.port}, {"user", db.user}, {"password", db.password}, {"database", db.name}}},
      {"app", {{"site_url_secret", "s3cret"}}},
      {"oauth2",
       {{"enabled", true},
        {"client_id", idp.client_id},
        {"client_secret", idp.client_secret},
        {"authorize_url", idp.Url("/authorize")},
        {"token_url", idp.Url("/token")},
        {"userinfo_url", idp.Url("/userinfo")},
        {"redirect_uri", site + "/oauth/callback"},
        // Local login stays on next to sign-on (unset, sign-on replaces it
        // and /login goes straight to the provider).
        {"enable_local_login", true}}},
  };
  testing::InstalledProgram program("quendal-browser-sso", port, config.dump());
  ASSERT_TRUE(program.StartServing()) << program.log();

  const fs::path out = program.root() / "browser.log";
  const int rc = testing::RunNode("tests/browser/oauth_login.mjs", {site, idp.Url(""), "sso_walker"}, out);
  EXPECT_EQ(rc, 0) << Slurp(out) << "\n--- server log ---\n" << program.log();

  // The provider saw one authorization, one code exchange with the client's
  // own credentials and one user-information request.
  EXPECT_EQ(idp.Requests("/authorize").size(), 1u);
  const auto tokens = idp.Requests("/token");
  ASSERT_EQ(tokens.size(), 1u) << Slurp(out);
  const http::Values form = http::ParseQuery(tokens[0].body);
  EXPECT_EQ(form.Get("redirect_uri"), site + "/oauth/callback");
  EXPECT_EQ(form.Get("grant_type"), "authorization_code");
  EXPECT_EQ(idp.Requests("/userinfo").size(), 1u);

  // The account sign-on made for the provider's user.
  auto conn = tdb->Open();
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  auto row = (*conn)->GetRowPrepared("SELECT email FROM qd_users WHERE username = 'sso_walker'");
  ASSERT_TRUE(row.ok()) << row.error().message;
  ASSERT_TRUE(row->has_value()) << Slurp(out) << "\n--- server log ---\n" << program.log();
  EXPECT_EQ(std::get<std::string>((**row).at("email")), "walker@example.com");
}

}  // namespace
}  // namespace quendal
