// The sign-on data that the account, login and registration pages hand
// their templates.
#include "handlers/account/oauth_page_data.h"

#include <gtest/gtest.h>

#include "handlers/oauth_test_env.h"

namespace quendal::testing {
namespace {

using nlohmann::json;

// These tests call the page functions directly with a hand-built request; the base fixture
// supplies the database, the configuration and the login.
class OAuthPageDataTest : public OAuthTest {
 protected:
  // A request of the browser's login (or anonymous) for `target`.
  http::Request RequestAs(const std::string& target, const Browser* browser = nullptr) {
    // Without a browser the cookie header is empty, which makes the visitor anonymous.
    return MakeRequest("GET", target, browser ? browser->CookieHeader() : "");
  }
};

TEST_F(OAuthPageDataTest, BindingDataOfTheAccountPages) {
  const int64_t id = CreateUser("binder", "");
  CreateIdentity(id, "b-sub");

  // The map starts with a key of the page, to show that the sign-on keys are added beside what is
  // already there.
  json data = {{"ActiveNav", "password"}};
  http::Request ok = RequestAs("/user/password?oauth_link=1");
  AttachOAuthBindPageData(db_->db(), &data, id, &ok);
  // Comparing the whole object also proves that no OAuthErrMsg appears on success.
  EXPECT_EQ(data, (json{{"ActiveNav", "password"},
                        {"OAuthReady", true},
                        {"OAuthLinked", true},
                        {"OAuthProvider", "vorlane"},
                        {"OAuthBindOk", true}}));

  // A padded code is trimmed before the lookup, and an unknown one gets the general failure
  // message.
  const std::pair<const char*, const char*> codes[] = {
      {"oauth_subject_taken", "oauth.err_subject_taken"}, {" oauth_state ", "oauth.err_state"},
      {"oauth_denied", "oauth.err_denied"},               {"oauth_already_linked", "oauth.err_already_linked"},
      {"oauth_login_required", "oauth.err_login_required"}, {"oauth_failed", "oauth.err_failed"},
      {"something_else", "oauth.err_failed"},
  };
  for (const auto& [code, key] : codes) {
    json page = json::object();
    // oauth_link=0 is sent along to show that the parameter's mere presence does not count as
    // success. The escaping keeps the blanks of " oauth_state " intact in the query.
    http::Request r = RequestAs("/user/password?oauth_link=0&oauth_err=" + http::QueryEscape(code));
    AttachOAuthBindPageData(db_->db(), &page, id, &r);
    EXPECT_EQ(page.value("OAuthErrMsg", ""), key) << code;
    EXPECT_FALSE(page.contains("OAuthBindOk"));
  }

  // Without a request only the status; without a map nothing at all.
  json bare = json::object();
  AttachOAuthBindPageData(db_->db(), &bare, 0, nullptr);
  // Account 0 has no identity, and the provider's name stays empty until there is a link, even
  // though sign-on is ready.
  EXPECT_EQ(bare, (json{{"OAuthReady", true}, {"OAuthLinked", false}, {"OAuthProvider", ""}}));
  // There is nothing to compare here; the call only has to return without touching the null map.
  AttachOAuthBindPageData(db_->db(), nullptr, id, &ok);
}

TEST_F(OAuthPageDataTest, LoginPageErrorCodes) {
  const std::pair<const char*, const char*> found[] = {
      {"oauth_state", "error_oauth_state"},
      {" oauth_denied", "error_oauth_denied"},
      {"oauth_failed", "error_oauth_failed"},
  };
  for (const auto& [code, key] : found) {
    OAuthLoginErr err = OAuthLoginErrKey(RequestAs("/login?err=" + http::QueryEscape(code)));
    EXPECT_TRUE(err.found) << code;
    EXPECT_EQ(err.text, key);
  }
  // A code known to the account pages can still be unknown to the login page: oauth_login_required
  // has no text here, like values that have nothing to do with sign-on.
  for (const char* code : {"oauth_login_required", "1", "captcha", ""}) {
    EXPECT_FALSE(OAuthLoginErrKey(RequestAs(std::string("/login?err=") + code)).found) << code;
  }
}

TEST_F(OAuthPageDataTest, HybridEntryPointsWhileTheLocalFormsAreOn) {
  json login = {{"LoginRedirect", "/user/sites"}};
  AppendOAuthHybridLoginData(login, GetConfig().get());
  EXPECT_EQ(login["OAuthHybrid"], true);
  // The page's own target is escaped into the start address, so that sign-on returns to the same
  // place as the local form.
  EXPECT_EQ(login["OAuthStartURL"], "/oauth/start?redirect=%2Fuser%2Fsites");
  json plain = json::object();
  AppendOAuthHybridLoginData(plain, GetConfig().get());
  EXPECT_EQ(plain["OAuthStartURL"], "/oauth/start");

  // Registration has its own switch, still unset here: sign-on only.
  json reg = json::object();
  AppendOAuthHybridRegisterData(reg, GetConfig().get());
  EXPECT_TRUE(reg.empty());
  // An explicit false is needed: the unset switch above left the map empty.
  WriteConfig({{"disable_local_register", false}});
  AppendOAuthHybridRegisterData(reg, GetConfig().get());
  EXPECT_EQ(reg, (json{{"OAuthHybrid", true}, {"OAuthStartURL", "/oauth/start"}}));

  // Local login off, or sign-on not ready: nothing.
  WriteConfig({{"enable_local_login", nullptr}});
  json off = json::object();
  AppendOAuthHybridLoginData(off, GetConfig().get());
  EXPECT_TRUE(off.empty());
  WriteConfig({{"token_url", ""}});
  AppendOAuthHybridLoginData(off, GetConfig().get());
  // A missing configuration is treated like sign-on that is not ready. The same map is reused
  // because none of these calls may add anything.
  AppendOAuthHybridLoginData(off, nullptr);
  EXPECT_TRUE(off.empty());
}

TEST_F(OAuthPageDataTest, SessionProbeForAnonymousVisitors) {
  json data = {{"LoginRedirect", "/user/sites"}};
  AppendOAuthSessionProbe(db_->db(), data, GetConfig().get(), RequestAs("/login"));
  EXPECT_EQ(data["OAuthSessionProbe"], true);
  EXPECT_EQ(data["OAuthProbeEmbedBase"], idp_.Url("/oauth/embed/session"));
  // The origin is scheme, host and port without a path, and the port is read from the provider
  // because it is not fixed.
  EXPECT_EQ(data["OAuthProbeIdpOrigin"], "http://127.0.0.1:" + std::to_string(idp_.port()));
  EXPECT_EQ(data["OAuthProbeOAuthStartURL"], "/oauth/start?redirect=%2Fuser%2Fsites");

  // An address of its own replaces the derived one. Its blanks are trimmed and its query kept,
  // while the origin below stops after the host.
  WriteConfig({{"session_embed_url", " https://sso.example.com/embed?x=1 "}});
  json own = json::object();
  AppendOAuthSessionProbe(db_->db(), own, GetConfig().get(), RequestAs("/login"));
  EXPECT_EQ(own["OAuthProbeEmbedBase"], "https://sso.example.com/embed?x=1");
  EXPECT_EQ(own["OAuthProbeIdpOrigin"], "https://sso.example.com");
  EXPECT_EQ(own["OAuthProbeOAuthStartURL"], "/oauth/start");

  // A logged-in visitor, or no address to probe: nothing.
  const int64_t id = CreateUser("prober", "");
  Browser browser = NewBrowser();
  LogIn(browser, id, "prober");
  json logged_in = json::object();
  // The request carries the login cookie, and a visitor who is already logged in needs no probe.
  AppendOAuthSessionProbe(db_->db(), logged_in, GetConfig().get(), RequestAs("/login", &browser));
  EXPECT_TRUE(logged_in.empty());
  // The probe address is otherwise derived from the provider's, and a relative path has no host to
  // take it from.
  WriteConfig({{"authorize_url", "/authorize"}});
  json no_host = json::object();
  AppendOAuthSessionProbe(db_->db(), no_host, GetConfig().get(), RequestAs("/login"));
  EXPECT_TRUE(no_host.empty());
}

}  // namespace
}  // namespace quendal::testing
