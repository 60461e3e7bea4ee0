// The sign-on flow end to end: browser, server and a fake identity provider
// over loopback HTTP.
#include <gtest/gtest.h>

#include <thread>

#include "handlers/oauth_test_env.h"
#include "platform/http/url.h"

namespace quendal::testing {
namespace {

using Endpoint = FakeIdp::Endpoint;

// Returns the text after the first '?', or an empty string when there is none: "/cb?a=1" gives
// "a=1".
std::string QueryOf(const std::string& url) {
  const std::size_t q = url.find('?');
  return q == std::string::npos ? std::string() : url.substr(q + 1);
}

// The checks follow the trip outward from the browser: first the cookies and addresses it saw,
// then the rows it left in the database, then the requests the provider recorded.
TEST_F(OAuthTest, ANewUserSignsOnAndLandsOnTheUserConsole) {
  idp_.SetClaims(R"({"sub":"s-100","preferred_username":"Jane Doe","email":" Jane@Example.com "})");
  Browser browser = NewBrowser();
  SignOnTrip trip = SignOn(browser);

  // The start sets the three flow cookies and names the provider's address
  // with its own query kept beside the five parameters, in sorted order.
  const auto& started = trip.start.HeaderValues("Set-Cookie");
  // An assertion rather than an expectation, because the indexes 0 to 2 below would otherwise read
  // past the end.
  ASSERT_EQ(started.size(), 3u);
  const std::string to_idp = trip.start.Header("Location");
  // The state is not known in advance, so it is read from the redirect and reused below. That
  // shows the address and the oauth_csrf cookie carry the same value.
  const std::string state = http::ParseQuery(QueryOf(to_idp)).Get("state");
  EXPECT_EQ(state.size(), 32u);
  // Comparing the whole address instead of parsed values also pins the order and the escaping,
  // such as the spaces of the scope written as '+'.
  EXPECT_EQ(to_idp, idp_.Url("/authorize?client_id=quendal-client&prompt=login&redirect_uri=" +
                             http::QueryEscape(AppUrl("/oauth/callback")) +
                             "&response_type=code&scope=openid+profile+email&state=" + state));
  EXPECT_EQ(started[0], "oauth_csrf=" + state + "; Path=/; Max-Age=600; HttpOnly; SameSite=Lax");
  EXPECT_EQ(started[1], "oauth_intent=login; Path=/; Max-Age=600; HttpOnly; SameSite=Lax");
  // This start names no target, so oauth_next is sent with Max-Age=0, which deletes a value left
  // over from an earlier flow.
  EXPECT_EQ(started[2], "oauth_next=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  // The callback exchanges the code, logs the new account in for 30 days
  // and clears the flow cookies.
  EXPECT_EQ(trip.callback.status, 302);
  EXPECT_EQ(trip.Landing(), "/user");
  EXPECT_TRUE(FlowCookiesCleared(browser));
  // 30 * 86400 = 2592000 seconds. at() throws if the callback set no qd_token, so a missing login
  // fails here too.
  EXPECT_NE(browser.LastSetCookies().at("qd_token").find("Max-Age=2592000"), std::string::npos);

  // The space of the claimed name "Jane Doe" is stored as an underscore.
  auto row = db_->Row("SELECT * FROM qd_users WHERE username = 'Jane_Doe'");
  // Both a query without a result and a result without a row have to be ruled out before at() is
  // used on it.
  ASSERT_TRUE(row.has_value() && !row->empty());
  const int64_t id = std::get<int64_t>(row->at("id"));
  // WhoAmI goes through the login cookie, so this ties the session to the very row that was read,
  // not just to some account.
  EXPECT_EQ(WhoAmI(browser), "user " + std::to_string(id) + " Jane_Doe");
  EXPECT_EQ(std::get<std::string>(row->at("email")), "Jane@Example.com");  // trimmed, case kept
  // The claims hold only a subject, a name and an e-mail; role, status and the site limit are the
  // server's own choice for a new account.
  EXPECT_EQ(std::get<int64_t>(row->at("role")), 2);
  EXPECT_EQ(std::get<int64_t>(row->at("status")), 1);
  EXPECT_EQ(std::get<int64_t>(row->at("max_sites")), 7);
  EXPECT_EQ(std::get<std::string>(row->at("plan_id")), "");
  EXPECT_TRUE(IsNull(row->at("features_json")));
  EXPECT_EQ(std::get<std::string>(row->at("reg_ip")), "127.0.0.1");
  // "$2b$10$" is the prefix of a bcrypt hash of cost 10: an account made by sign-on has a hash in
  // its password column as well.
  EXPECT_TRUE(std::get<std::string>(row->at("password")).starts_with("$2b$10$"));
  EXPECT_EQ(OwnerOf("s-100"), id);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_oauth_identities WHERE provider = 'vorlane'"), 1);

  // What the provider received: the client credentials in the form body,
  // the access token as a bearer token.
  auto token_calls = idp_.Requests("/token");
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_EQ(token_calls[0].headers.Get("Accept"), "application/json");
  // A form body has the syntax of a query string, so the same parser reads it.
  http::Values form = http::ParseQuery(token_calls[0].body);
  EXPECT_EQ(form.Get("client_secret"), idp_.client_secret);
  EXPECT_TRUE(token_calls[0].body.starts_with("client_id=quendal-client&client_secret=")) << token_calls[0].body;
  // The credentials travel in one way only; the body carries them, so there must be no
  // Authorization header beside it.
  EXPECT_FALSE(token_calls[0].headers.Has("Authorization"));
  auto userinfo_calls = idp_.Requests("/userinfo");
  ASSERT_EQ(userinfo_calls.size(), 1u);
  EXPECT_TRUE(userinfo_calls[0].headers.Get("Authorization").starts_with("Bearer at-"));
}

// No claims are set, so both browsers present the fixture's default subject. They share no
// cookies, and the second sign-on can reach the account only through its stored identity.
TEST_F(OAuthTest, SigningOnAgainFindsTheSameAccount) {
  Browser first = NewBrowser();
  ASSERT_EQ(SignOn(first).Landing(), "/user");
  // Read before the second sign-on, which ends this browser's session; afterwards there would be
  // no name left to compare.
  const std::string who = WhoAmI(first);
  Browser second = NewBrowser();
  ASSERT_EQ(SignOn(second).Landing(), "/user");
  EXPECT_EQ(WhoAmI(second), who);
  EXPECT_EQ(Users(), 1);
  EXPECT_EQ(Identities(), 1);
  // The second login replaced the first one's token.
  EXPECT_EQ(first.Get("/user/").status, 401);
}

TEST_F(OAuthTest, TheTargetOfTheStartIsKeptAndAnAdministratorGoesToAdmin) {
  Browser browser = NewBrowser();
  // The parameter decodes to /user/sites?x=1. The target's own query has to survive the cookie and
  // the redirects.
  EXPECT_EQ(SignOn(browser, "?redirect=%2Fuser%2Fsites%3Fx%3D1").Landing(), "/user/sites?x=1");
  Browser other = NewBrowser();
  // This one decodes to //evil.example/, which begins with a slash but which a browser reads as
  // another host, so the default target is used instead.
  EXPECT_EQ(SignOn(other, "?redirect=%2F%2Fevil.example%2F").Landing(), "/user");  // not a local path

  const int64_t admin = CreateUser("root_admin", "", 1, 1);
  // The identity has to exist before the sign-on; without it "admin-sub" would be a new subject
  // and get an ordinary account, landing on /user.
  CreateIdentity(admin, "admin-sub");
  idp_.SetClaims(R"({"sub":"admin-sub"})");
  Browser third = NewBrowser();
  EXPECT_EQ(SignOn(third).Landing(), "/admin");
  EXPECT_EQ(third.Get("/admin").body, "user " + std::to_string(admin) + " root_admin");
}

// A numeric subject keeps all its digits: 2^53 + 1 and 2^53 are two people.
TEST_F(OAuthTest, LargeNumericSubjectsStayDistinct) {
  // The subject is a JSON number here, not a string. A double cannot hold 2^53 + 1 and would round
  // it to 2^53, which would sign the second person in to the first one's account.
  idp_.SetClaims(R"({"sub":9007199254740993,"preferred_username":"big"})");
  Browser a = NewBrowser();
  ASSERT_EQ(SignOn(a).Landing(), "/user");
  idp_.SetClaims(R"({"sub":9007199254740992,"preferred_username":"big"})");
  Browser b = NewBrowser();
  ASSERT_EQ(SignOn(b).Landing(), "/user");

  const int64_t owner_a = OwnerOf("9007199254740993");
  const int64_t owner_b = OwnerOf("9007199254740992");
  // Zero is excluded for each owner, since a single missing identity would also make the two
  // values differ.
  EXPECT_NE(owner_a, 0);
  EXPECT_NE(owner_b, 0);
  EXPECT_NE(owner_a, owner_b);
  EXPECT_NE(WhoAmI(a), WhoAmI(b));
  // Both people claim the name "big", so the second account gets the suffix _1.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_users WHERE username IN ('big', 'big_1')"), 2);
}

// The provider's subjects are case-sensitive; the column's collation is not.
TEST_F(OAuthTest, ASubjectDifferingOnlyInCaseIsNotAnotherAccountsIdentity) {
  // With a case-insensitive collation, a plain SQL comparison of "abcdef" would match the row
  // stored here as "AbCdEf".
  const int64_t victim = CreateUser("victim", "victim@example.com");
  CreateIdentity(victim, "AbCdEf");
  idp_.SetClaims(R"({"sub":"abcdef","preferred_username":"intruder"})");
  Browser browser = NewBrowser();
  // Subjects compare exactly: "abcdef" is a subject of its own and gets an
  // account of its own, never the victim's.
  ASSERT_EQ(SignOn(browser).Landing(), "/user");
  // The account's number is not known, so only the end is compared; the leading space makes sure
  // the whole name is "intruder".
  EXPECT_TRUE(WhoAmI(browser).ends_with(" intruder")) << WhoAmI(browser);
  EXPECT_EQ(Users(), 2);
  EXPECT_EQ(Identities(), 2);
}

TEST_F(OAuthTest, TakenNamesGetTheFirstFreeSuffix) {
  // With these two rows the candidates Jane_Doe and Jane_Doe_1 are both taken, the second one only
  // when case is ignored, so the search ends at Jane_Doe_2.
  CreateUser("Jane_Doe", "");
  CreateUser("jane_doe_1", "");  // names compare without letter case
  idp_.SetClaims(R"({"sub":"jd","preferred_username":"Jane Doe"})");
  Browser browser = NewBrowser();
  ASSERT_EQ(SignOn(browser).Landing(), "/user");
  EXPECT_TRUE(WhoAmI(browser).ends_with(" Jane_Doe_2")) << WhoAmI(browser);

  // A preferred name too short falls back to the e-mail's local part.
  idp_.SetClaims(R"({"sub":"al","preferred_username":"al","email":"ann.lee@example.com"})");
  Browser other = NewBrowser();
  ASSERT_EQ(SignOn(other).Landing(), "/user");
  // "al" has two characters and is passed over; "ann.lee" from the e-mail becomes "ann_lee", its
  // dot replaced by an underscore.
  EXPECT_TRUE(WhoAmI(other).ends_with(" ann_lee")) << WhoAmI(other);
}

// The subject is known, so the sign-on has to stop at the disabled account and must not go on to
// create a fresh one under the claimed name "sleeper2".
TEST_F(OAuthTest, AnIdentityOfADisabledAccountEndsInFailureAndLeavesNothingBehind) {
  const int64_t disabled = CreateUser("sleeper", "", 0);
  CreateIdentity(disabled, "sleeper-sub");
  idp_.SetClaims(R"({"sub":"sleeper-sub","preferred_username":"sleeper2"})");
  Browser browser = NewBrowser();
  EXPECT_EQ(SignOn(browser).Landing(), "/login?err=oauth_failed");
  EXPECT_FALSE(browser.HasCookie("qd_token"));
  // One account and one identity existed before the sign-on, and the same counts must remain.
  EXPECT_EQ(Users(), 1);
  EXPECT_EQ(Identities(), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_users WHERE username = 'sleeper2'"), 0);
}

// One row of the table below: the setting, the claim and whether the sign-on should join the
// existing account with that e-mail.
struct EmailLinkCase {
  const char* name;
  bool trust;
  const char* verified;  // the JSON value of email_verified, "" for none
  bool linked;
};

TEST_F(OAuthTest, EmailLinkingNeedsTheSettingAndAVerifiedAddress) {
  // Only the JSON value true and the text "true" count as verified; 1 and "yes" do not, and even a
  // verified address links nothing while the setting is off.
  const EmailLinkCase cases[] = {
      {"verified", true, "true", true},
      {"verified as text", true, "\"true\"", true},
      {"unverified", true, "false", false},
      {"no claim", true, "", false},
      {"other text", true, "\"yes\"", false},
      {"number", true, "1", false},
      {"setting off", false, "true", false},
  };
  int n = 0;
  for (const EmailLinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The number gives each case its own address and subject. Rows of earlier cases stay in the
    // database, so a repeated subject would simply find the identity stored before.
    ++n;
    WriteConfig({{"trust_email_link", c.trust}});
    const std::string local = "owner" + std::to_string(n);
    const int64_t owner = CreateUser(local, local + "@example.com");
    std::string claims = R"({"sub":"mail-)" + std::to_string(n) + R"(","email":"  )" + local +
                         R"(@EXAMPLE.com")";
    // The value is inserted as raw JSON, which lets a case choose between a boolean, a text and a
    // number; an empty one leaves the claim out.
    if (*c.verified) claims += R"(,"email_verified":)" + std::string(c.verified);
    idp_.SetClaims(claims + "}");
    // Counted after the owner was created, so that a difference can come only from the sign-on.
    const int64_t before = Users();
    Browser browser = NewBrowser();
    // Linked or not, the browser lands on /user; only the identity's owner and the number of
    // accounts tell the outcomes apart.
    ASSERT_EQ(SignOn(browser).Landing(), "/user");
    const int64_t linked_to = OwnerOf("mail-" + std::to_string(n));
    if (c.linked) {
      EXPECT_EQ(linked_to, owner);
      EXPECT_EQ(Users(), before);
    } else {
      EXPECT_NE(linked_to, owner);
      EXPECT_EQ(Users(), before + 1);
    }
  }
}

// Each case starts a real flow and then calls the callback itself, without visiting the provider,
// with one thing wrong.
TEST_F(OAuthTest, AWrongOrMissingStateFailsAndClearsTheFlowCookies) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& state)> callback;  // the callback's query
    bool keep_cookie;
  };
  // The first case changes only the last character: a state ending in 'A' gets 'B' and any other
  // gets 'A', so it always differs and keeps its length. The '+' of the blank state decodes to a
  // space.
  const Case cases[] = {
      {"one character off",
       [](const std::string& s) { return "code=x&state=" + s.substr(0, 31) + (s[31] == 'A' ? "B" : "A"); }, true},
      {"no state", [](const std::string&) { return std::string("code=x"); }, true},
      {"blank state", [](const std::string&) { return std::string("code=x&state=+"); }, true},
      {"no code", [](const std::string& s) { return "state=" + s; }, true},
      {"no cookie", [](const std::string& s) { return "code=x&state=" + s; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser browser = NewBrowser();
    browser.Get("/oauth/start");
    const std::string state = browser.Cookie("oauth_csrf");
    // The first case reads index 31 of the state, so the length must be certain before the
    // callback's query is built.
    ASSERT_EQ(state.size(), 32u);
    // A new browser drops the oauth_csrf cookie while the query still carries the correct state;
    // the intent is put back so that the request still looks like a login.
    if (!c.keep_cookie) {
      browser = NewBrowser();
      browser.SetCookie("oauth_intent", "login");
    }
    RawResponse back = browser.Get("/oauth/callback?" + c.callback(state));
    EXPECT_EQ(back.status, 302);
    EXPECT_EQ(back.Header("Location"), "/login?err=oauth_state");
    EXPECT_TRUE(FlowCookiesCleared(browser));
  }
  // No case may reach the token exchange: the state and the presence of a code are checked before
  // the provider is called.
  EXPECT_TRUE(idp_.Requests("/token").empty());
  EXPECT_EQ(Users(), 0);
}

TEST_F(OAuthTest, AReplayedCallbackFailsWithState) {
  Browser browser = NewBrowser();
  SignOnTrip trip = SignOn(browser);
  ASSERT_EQ(trip.Landing(), "/user");
  // The provider's redirect is requested a second time with the same code and state. The first
  // callback cleared oauth_csrf, so the state has nothing left to match.
  RawResponse again = browser.Get(trip.authorize.Header("Location"));
  EXPECT_EQ(again.Header("Location"), "/login?err=oauth_state");
  // The one request is that of the first callback; the replay adds none.
  EXPECT_EQ(idp_.Requests("/token").size(), 1u);
}

TEST_F(OAuthTest, TheProvidersRefusalEndsOnTheLoginPage) {
  // access_denied has a code of its own on the login page, while server_error ends in the general
  // one.
  for (const auto& [error, code] : std::vector<std::pair<std::string, std::string>>{
           {"access_denied", "oauth_denied"}, {"server_error", "oauth_failed"}}) {
    SCOPED_TRACE(error);
    idp_.SetAuthorizeError(error);
    Browser browser = NewBrowser();
    EXPECT_EQ(SignOn(browser).Landing(), "/login?err=" + code);
    EXPECT_TRUE(FlowCookiesCleared(browser));
  }
  EXPECT_TRUE(idp_.Requests("/token").empty());
}

// Each failing answer of the provider ends on /login?err=oauth_failed with
// the flow cookies gone, no login and no account.
TEST_F(OAuthTest, FailingProviderAnswersEndInOAuthFailed) {
  // One byte more than 1 MiB (1024 * 1024 + 1). Trailing spaces are valid JSON whitespace, so an
  // answer padded with them would still parse and has to be refused for its size.
  const std::string big(1048577, ' ');
  struct Case {
    const char* name;
    // The endpoint that gives the prepared answer. In the userinfo cases the token exchange has to
    // succeed first.
    Endpoint endpoint;
    FakeIdp::Answer answer;
  };
  const Case cases[] = {
      {"token 400", Endpoint::kToken, {400, R"({"error":"invalid_grant"})"}},
      {"token 500 text", Endpoint::kToken, {500, "oops", "text/plain"}},
      {"token not JSON", Endpoint::kToken, {200, "<html>hello</html>", "text/html"}},
      {"token without access_token", Endpoint::kToken, {200, R"({"token_type":"Bearer"})"}},
      {"token blank access_token", Endpoint::kToken, {200, R"({"access_token":"  "})"}},
      {"token wrong type", Endpoint::kToken, {200, R"({"access_token":"a","expires_in":"soon"})"}},
      {"token oversized", Endpoint::kToken, {200, R"({"access_token":"a"})" + big}},
      {"userinfo 401", Endpoint::kUserinfo, {401, R"({"error":"invalid_token"})"}},
      {"userinfo not JSON", Endpoint::kUserinfo, {200, "sub=1", "text/plain"}},
      {"userinfo an array", Endpoint::kUserinfo, {200, R"([{"sub":"x"}])"}},
      {"userinfo without sub", Endpoint::kUserinfo, {200, R"({"email":"a@example.com"})"}},
      {"userinfo null sub", Endpoint::kUserinfo, {200, R"({"sub":null})"}},
      {"userinfo oversized", Endpoint::kUserinfo, {200, R"({"sub":"x"})" + big}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIdp fresh;  // a provider of its own per case
    // The new provider must expect the credentials that the server sends. A mismatch would end in
    // the same oauth_failed and hide whether the case's own answer caused it.
    fresh.client_id = idp_.client_id;
    fresh.client_secret = idp_.client_secret;
    fresh.SetAnswer(c.endpoint, c.answer);
    // All three addresses move together, since a code or token issued by one provider means
    // nothing to another.
    WriteConfig({{"authorize_url", fresh.Url("/authorize")},
                 {"token_url", fresh.Url("/token")},
                 {"userinfo_url", fresh.Url("/userinfo")}});
    Browser browser = NewBrowser();
    RawResponse start = browser.Get("/oauth/start");
    RawResponse authorize = browser.Get(start.Header("Location"));
    RawResponse back = browser.Get(authorize.Header("Location"));
    EXPECT_EQ(back.status, 302);
    EXPECT_EQ(back.Header("Location"), "/login?err=oauth_failed");
    EXPECT_TRUE(FlowCookiesCleared(browser));
    EXPECT_FALSE(browser.HasCookie("qd_token"));
  }
  EXPECT_EQ(Users(), 0);
  EXPECT_EQ(Identities(), 0);
}

// Only the server's configuration changes, while the provider keeps its own secret. The
// authorization step does not carry the secret, so the failure comes at the token exchange.
TEST_F(OAuthTest, WrongClientCredentialsFail) {
  WriteConfig({{"client_secret", "not the secret"}});
  Browser browser = NewBrowser();
  EXPECT_EQ(SignOn(browser).Landing(), "/login?err=oauth_failed");
  EXPECT_EQ(Users(), 0);
}

// The outbound calls run under the browser's request: when the browser goes
// away, the call to the provider is dropped and nothing is created.
TEST_F(OAuthTest, ABrowserThatHangsUpCancelsTheCallToTheProvider) {
  // The hang is at userinfo, the last call before an account could be created, when the code has
  // already been exchanged.
  idp_.SetHang(Endpoint::kUserinfo);
  Browser browser = NewBrowser();
  RawResponse start = browser.Get("/oauth/start");
  RawResponse authorize = browser.Get(start.Header("Location"));
  const std::string back = authorize.Header("Location");
  // rfind with position 0 matches only at the start. The prefix has to be there, because its
  // origin is cut off by length below.
  ASSERT_EQ(back.rfind(AppUrl("/oauth/callback?"), 0), 0u);

  // A raw connection can be closed while its request is still unanswered.
  RawConnection conn;
  ASSERT_TRUE(conn.Connect(server_->Port()));
  // Cutting the origin leaves the path and query for the request line. The cookies are passed by
  // hand, since without them the state check would fail before any call to the provider.
  ASSERT_TRUE(conn.Send(BuildRequest("GET", back.substr(AppUrl("").size()), {{"Cookie", browser.CookieHeader()}})));
  // Waiting until the provider holds the call fixes the order; closing earlier could end the
  // request before there was a call to cancel.
  ASSERT_TRUE(idp_.WaitForHanging());
  conn.Close();
  // Well within the 20-second limit of the call itself.
  EXPECT_TRUE(idp_.WaitForAbandoned(std::chrono::seconds(10)));
  EXPECT_EQ(Users(), 0);
}

TEST_F(OAuthTest, SignOnThatIsNotReadyGoesToTheLoginPage) {
  // A blank address counts as missing, so sign-on is not ready.
  WriteConfig({{"userinfo_url", " "}});
  Browser browser = NewBrowser();
  EXPECT_EQ(browser.Get("/oauth/start").Header("Location"), "/login?err=oauth_failed");
  // Readiness is checked before the cookies are set, so a refused start leaves none.
  EXPECT_FALSE(browser.HasCookie("oauth_csrf"));
  // This browser has no state cookie, which alone would give oauth_state; oauth_failed shows that
  // readiness is checked first here too.
  EXPECT_EQ(browser.Get("/oauth/callback?code=a&state=b").Header("Location"), "/login?err=oauth_failed");

  // An authorization address that is not absolute fails after the cookies.
  WriteConfig({{"authorize_url", "/authorize"}});
  EXPECT_EQ(browser.Get("/oauth/start").Header("Location"), "/login?err=oauth_failed");
  // The cookie also shows that userinfo_url is usable again: WriteConfig does not build on the
  // changes of the call before.
  EXPECT_TRUE(browser.HasCookie("oauth_csrf"));
}

TEST_F(OAuthTest, OnlyGETReachesTheFlow) {
  for (const char* path : {"/oauth/start", "/oauth/callback"}) {
    std::optional<RawResponse> head = Fetch(server_->Port(), "HEAD", path);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 405) << path;
  }
  // The redirect shows that the path is routed, so the 405 above is due to the method.
  std::optional<RawResponse> get = Fetch(server_->Port(), "GET", "/oauth/callback?state=x");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 302);
}

TEST_F(OAuthTest, FlowCookiesAreSecureBehindTLSOrBySetting) {
  Browser browser = NewBrowser();
  // The upper-case value checks that the header is compared without letter case.
  RawResponse forwarded = browser.Get("/oauth/start", {{"X-Forwarded-Proto", "HTTPS"}});
  for (const std::string& line : forwarded.HeaderValues("Set-Cookie")) {
    EXPECT_NE(line.find("; Secure"), std::string::npos) << line;
  }
  RawResponse plain = browser.Get("/oauth/start", {{"X-Forwarded-Proto", "http"}});
  for (const std::string& line : plain.HeaderValues("Set-Cookie")) {
    EXPECT_EQ(line.find("; Secure"), std::string::npos) << line;
  }
  // No forwarded header this time: the setting alone has to make the cookies secure.
  WriteConfig({{"cookie_secure", true}});
  RawResponse configured = browser.Get("/oauth/start");
  ASSERT_EQ(configured.HeaderValues("Set-Cookie").size(), 3u);
  for (const std::string& line : configured.HeaderValues("Set-Cookie")) {
    EXPECT_NE(line.find("; Secure"), std::string::npos) << line;
  }
}

TEST_F(OAuthTest, ProviderLogoutAddressCarriesTheSiteAddress) {
  // The address already has a query, so the parameter must be joined with '&' and not with a
  // second '?'.
  WriteConfig({{"logout_url", idp_.Url("/logout?client=q")}});
  const std::string url = OAuthProviderLogoutURL(GetConfig().get());
  EXPECT_EQ(url, idp_.Url("/logout?client=q&post_logout_redirect_uri=https%3A%2F%2Fchat.example.com%2F"));
  Browser browser = NewBrowser();
  EXPECT_EQ(browser.Get(url).status, 200);
  auto seen = idp_.Requests("/logout");
  ASSERT_EQ(seen.size(), 1u);
  // Decoded by the receiving side, the escaped value has to give the site address back unchanged.
  EXPECT_EQ(http::ParseQuery(seen[0].raw_query).Get("post_logout_redirect_uri"), "https://chat.example.com/");

  // A logout address of blanks is the same as none, and the result is empty.
  WriteConfig({{"logout_url", "  "}});
  EXPECT_EQ(OAuthProviderLogoutURL(GetConfig().get()), "");
  WriteConfig({{"enabled", false}});
  EXPECT_EQ(OAuthProviderLogoutURL(GetConfig().get()), "");
}

}  // namespace
}  // namespace quendal::testing
