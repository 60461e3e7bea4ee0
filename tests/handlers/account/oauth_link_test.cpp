// Linking a provider identity to the logged-in account, its status and its
// removal, through the real endpoints.
#include <gtest/gtest.h>

#include "handlers/account/oauth_page_data.h"
#include "handlers/account/oauth_status.h"
#include "handlers/oauth_test_env.h"
#include "platform/json.h"

namespace quendal::testing {
namespace {

class OAuthLinkTest : public OAuthTest {
 protected:
  void SetUp() override {
    OAuthTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = CreateUser("owner", "owner@example.com");
    browser_ = NewBrowser();
    LogIn(browser_, owner_, "owner");
  }

  std::string Status() { return browser_.Get("/api/user/oauth/status").body; }
  RawResponse Unlink() { return browser_.Post("/api/user/oauth/unlink"); }

  int64_t owner_ = 0;
  Browser browser_{0};
};

// The sign-on only configuration: an enabled block without local-login flags.
const nlohmann::json kSignOnOnly = {{"enable_local_login", nullptr}};

TEST_F(OAuthLinkTest, ALoggedInUserLinksSeesTheLinkAndUnlinksWhenAllowed) {
  EXPECT_EQ(Status(), R"({"data":{"linked":false,"provider":"vorlane","ready":true},"success":true})" "\n");

  SignOnTrip trip = SignOn(browser_, "?intent=LINK&redirect=%2Fuser%2Fpassword%3Ftab%3D1");
  EXPECT_EQ(browser_.LastSetCookies().count("qd_token"), 0u);  // the login is not replaced
  EXPECT_EQ(trip.Landing(), "/user/password?tab=1&oauth_link=1");
  EXPECT_TRUE(FlowCookiesCleared(browser_));
  EXPECT_EQ(OwnerOf("subject-1"), owner_);
  EXPECT_EQ(Users(), 1);
  EXPECT_EQ(WhoAmI(browser_), "user " + std::to_string(owner_) + " owner");
  EXPECT_EQ(Status(), R"({"data":{"linked":true,"provider":"vorlane","ready":true},"success":true})" "\n");

  // While sign-on is the only way in, its one identity stays.
  WriteConfig(kSignOnOnly);
  RawResponse refused = Unlink();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"message":"oauth.err_unlink_blocked","success":false})" "\n");
  EXPECT_EQ(Identities(), 1);

  // With local login back on, it goes; a second unlink still succeeds.
  WriteConfig();
  for (int i = 0; i < 2; ++i) {
    RawResponse ok = Unlink();
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"data":{"linked":false},"message":"oauth.unlink_ok","success":true})" "\n");
  }
  EXPECT_EQ(Identities(), 0);
  EXPECT_EQ(Status(), R"({"data":{"linked":false,"provider":"vorlane","ready":true},"success":true})" "\n");
}

TEST_F(OAuthLinkTest, UnlinkOnASignOnOnlySiteIsAllowedWithAnotherIdentity) {
  CreateIdentity(owner_, "current");
  CreateIdentity(owner_, "old", "legacy");
  WriteConfig(kSignOnOnly);
  EXPECT_EQ(Unlink().status, 200);
  EXPECT_EQ(Identities(), 1);
  EXPECT_EQ(OwnerOf("old"), owner_);  // only the current provider's label is removed
}

// A link table that cannot be read is a fault, not "not linked" and not "the
// only identity".
TEST_F(OAuthLinkTest, AnUnreadableLinkTableIsReportedAndUnlinksNothing) {
  CreateIdentity(owner_, "current");
  db_->Exec("RENAME TABLE qd_oauth_identities TO qd_oauth_identities_away");
  RawResponse status = browser_.Get("/api/user/oauth/status");
  EXPECT_EQ(status.status, 500);
  EXPECT_EQ(status.body, R"({"message":"oauth.err_failed","success":false})" "\n");
  WriteConfig(kSignOnOnly);
  RawResponse unlink = Unlink();
  EXPECT_EQ(unlink.status, 500);
  EXPECT_EQ(unlink.body, R"({"message":"oauth.err_failed","success":false})" "\n");
  // The account pages show sign-on as unavailable.
  nlohmann::json page = nlohmann::json::object();
  AttachOAuthBindPageData(db_->db(), &page, owner_, nullptr);
  EXPECT_EQ(page, (nlohmann::json{{"OAuthReady", false}, {"OAuthLinked", false}, {"OAuthProvider", ""}}));
  db_->Exec("RENAME TABLE qd_oauth_identities_away TO qd_oauth_identities");
  EXPECT_EQ(Identities(), 1);
}

TEST_F(OAuthLinkTest, LinkFailuresReturnToTheTargetWithTheirCode) {
  const std::string start = "?intent=link&redirect=%2Fuser%2Fpassword%3Ftab%3D1";
  const std::string page = "/user/password?tab=1";

  // The identity belongs to someone else.
  const int64_t other = CreateUser("other", "");
  CreateIdentity(other, "taken-sub");
  idp_.SetClaims(R"({"sub":"taken-sub"})");
  EXPECT_EQ(SignOn(browser_, start).Landing(), page + "&oauth_err=oauth_subject_taken");

  // The account already has an identity of this provider.
  CreateIdentity(owner_, "mine");
  idp_.SetClaims(R"({"sub":"another"})");
  EXPECT_EQ(SignOn(browser_, start).Landing(), page + "&oauth_err=oauth_already_linked");

  // Linking the identity it already has is a success with nothing to do.
  idp_.SetClaims(R"({"sub":"mine"})");
  EXPECT_EQ(SignOn(browser_, start).Landing(), page + "&oauth_link=1");
  EXPECT_EQ(Identities(), 2);

  // Failures before the exchange use the same page and key.
  idp_.SetAuthorizeError("access_denied");
  EXPECT_EQ(SignOn(browser_, start).Landing(), page + "&oauth_err=oauth_denied");
  browser_.Get("/oauth/start" + start);
  EXPECT_EQ(browser_.Get("/oauth/callback?code=c&state=forged").Header("Location"), page + "&oauth_err=oauth_state");
  EXPECT_EQ(Users(), 2);
}

TEST_F(OAuthLinkTest, TheDefaultTargetOfALinkDependsOnWhereItStarted) {
  EXPECT_EQ(SignOn(browser_, "?intent=link").Landing(), "/user/password?oauth_link=1");
  ASSERT_TRUE(db_->db().DeletePrepared("DELETE FROM qd_oauth_identities").ok());
  EXPECT_EQ(SignOn(browser_, "?intent=link", {{"Referer", AppUrl("/admin/settings?x=1")}}).Landing(),
            "/admin/settings?oauth_link=1");
}

TEST_F(OAuthLinkTest, LinkingNeedsALogin) {
  Browser anonymous = NewBrowser();
  RawResponse start = anonymous.Get("/oauth/start?intent=link");
  EXPECT_EQ(start.status, 302);
  EXPECT_EQ(start.Header("Location"), "/login?err=oauth_login_required&next=%2Foauth%2Fstart%3Fintent%3Dlink");
  EXPECT_FALSE(anonymous.HasCookie("oauth_csrf"));

  // Another intent value is a login.
  EXPECT_EQ(SignOn(anonymous, "?intent=bind").Landing(), "/user");

  // A login that ended between the start and the callback.
  RawResponse linked = browser_.Get("/oauth/start?intent=link");
  ASSERT_EQ(browser_.Cookie("oauth_intent"), "link");
  ClearServerSession(db_->db(), owner_);
  RawResponse authorize = browser_.Get(linked.Header("Location"));
  EXPECT_EQ(browser_.Get(authorize.Header("Location")).Header("Location"), "/login?err=oauth_login_required");
  EXPECT_EQ(Identities(), 1);  // only the anonymous sign-on's own
}

TEST_F(OAuthLinkTest, StatusAndUnlinkRefusals) {
  Browser anonymous = NewBrowser();
  RawResponse status = anonymous.Get("/api/user/oauth/status");
  EXPECT_EQ(status.status, 401);
  EXPECT_EQ(status.body, R"({"message":"unauthorized","success":false})" "\n");
  RawResponse unlink = anonymous.Post("/api/user/oauth/unlink");
  EXPECT_EQ(unlink.status, 401);
  EXPECT_EQ(unlink.body, R"({"message":"unauthorized","success":false})" "\n");

  std::optional<RawResponse> head = Fetch(server_->Port(), "HEAD", "/api/user/oauth/status");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 405);
  http::Request get = MakeRequest("GET", "/api/user/oauth/unlink");
  http::Response refused;
  HandleAPIUserOAuthUnlink(get, refused, Deps());
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, R"({"message":"method","success":false})" "\n");

  // Sign-on not configured: the status says so, the unlink is refused.
  WriteConfig(nlohmann::json::object(), {{"oauth2", nullptr}});
  EXPECT_EQ(Status(), R"({"data":{"linked":false,"provider":"","ready":false},"success":true})" "\n");
  RawResponse not_ready = Unlink();
  EXPECT_EQ(not_ready.status, 400);
  EXPECT_EQ(not_ready.body, R"({"message":"oauth.err_failed","success":false})" "\n");

  // A provider label of its own is reported as it is.
  WriteConfig({{"provider", " acme "}});
  EXPECT_EQ(Status(), R"({"data":{"linked":false,"provider":"acme","ready":true},"success":true})" "\n");
}

}  // namespace
}  // namespace quendal::testing
