// The provider calls against the fake identity provider.
#include "services/accounts/oauth_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "handlers/fake_idp.h"
#include "platform/http/http_client.h"
#include "platform/http/url.h"
#include "support/raw_http.h"

namespace quendal {
namespace {

using testing::FakeIdp;
using Endpoint = FakeIdp::Endpoint;

// Gives each test its own provider, with settings that point at it, so scripted answers, recorded
// requests and issued codes don't carry over from one test to the next.
class OAuthClientTest : public ::testing::Test {
 protected:
  OAuthClientTest() {
    settings_.enabled = true;
    // The blanks around the id must be gone by the time it is sent: the exchange test compares the
    // whole request body, which has none.
    settings_.client_id = " " + idp_.client_id + " ";
    settings_.client_secret = idp_.client_secret;
    settings_.authorize_url = idp_.Url("/authorize");
    settings_.token_url = idp_.Url("/token");
    settings_.userinfo_url = idp_.Url("/userinfo");
    settings_.redirect_uri = "http://127.0.0.1:1/oauth/callback";
  }

  // A code issued by the provider for the configured redirect address.
  std::string Code() {
    // Plays the browser's part: asks for authorization and takes the code from the query of the
    // Location header, without opening the redirect address. If the header has no "?", find gives
    // npos, adding 1 wraps to 0, and the whole text is parsed as a query.
    std::optional<testing::RawResponse> res =
        testing::Fetch(idp_.port(), "GET",
                       "/authorize?response_type=code&client_id=" + idp_.client_id +
                           "&redirect_uri=" + http::QueryEscape(settings_.redirect_uri) + "&state=st");
    EXPECT_TRUE(res.has_value());
    // EXPECT doesn't stop the function, so this return keeps the missing response from being
    // dereferenced. The caller then gets an empty code.
    if (!res) return {};
    const std::string location = res->Header("Location");
    return http::ParseQuery(location.substr(location.find('?') + 1)).Get("code");
  }

  FakeIdp idp_;
  OAuth2Config settings_;
  OAuthCallContext ctx_;
};

TEST_F(OAuthClientTest, ExchangeThenUserinfo) {
  idp_.SetClaims(R"({"sub":9007199254740993,"username":"big","email":"b@example.com","email_verified":true})");
  Result<OAuthTokenResponse> token = OAuthExchangeCode(ctx_, settings_, Code());
  ASSERT_TRUE(token.ok()) << token.error().message;
  auto seen = idp_.Requests("/token");
  ASSERT_EQ(seen.size(), 1u);
  // The fields are in alphabetical order and form-encoded: in the secret a space becomes "+" and
  // "&" becomes "%26". "code-1" relies on the provider being new to this test.
  EXPECT_EQ(seen[0].body, "client_id=quendal-client&client_secret=s3cret+value%26more&code=code-1"
                          "&grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Foauth%2Fcallback");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");

  Result<OAuthUserClaims> claims = OAuthFetchUserinfo(ctx_, settings_, token->access_token);
  ASSERT_TRUE(claims.ok()) << claims.error().message;
  EXPECT_EQ(claims->sub, "9007199254740993");
  EXPECT_EQ(claims->preferred_username, "big");
  EXPECT_TRUE(claims->email_verified);
  EXPECT_EQ(idp_.Requests("/userinfo")[0].headers.Get("Accept"), "application/json");
}

TEST_F(OAuthClientTest, StatusErrorsCarryTheStatusAndTheTrimmedBody) {
  idp_.SetAnswer(Endpoint::kToken, {400, "  {\"error\":\"invalid_grant\"}\n"});
  Result<OAuthTokenResponse> token = OAuthExchangeCode(ctx_, settings_, "c");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message, R"(token status 400: {"error":"invalid_grant"})");

  // No answer is scripted for userinfo yet, so the 401 is the provider's own reply to a token it
  // never issued.
  Result<OAuthUserClaims> claims = OAuthFetchUserinfo(ctx_, settings_, "nobody");
  ASSERT_FALSE(claims.ok());
  EXPECT_EQ(claims.error().message, R"(userinfo status 401: {"error":"invalid_token"})");

  // A redirect is an answer outside 2xx, not something to follow.
  idp_.SetAnswer(Endpoint::kUserinfo, {302, "moved"});
  EXPECT_EQ(OAuthFetchUserinfo(ctx_, settings_, "t").error().message, "userinfo status 302: moved");
}

TEST_F(OAuthClientTest, AnswersOverOneMebibyteAreRefused) {
  // The padding alone is 1048576 bytes, exactly one mebibyte. The JSON around it adds 20, so the
  // body is just over the limit.
  idp_.SetAnswer(Endpoint::kUserinfo, {200, R"({"sub":"s","pad":")" + std::string(1048576, 'x') + R"("})"});
  Result<OAuthUserClaims> claims = OAuthFetchUserinfo(ctx_, settings_, "t");
  ASSERT_FALSE(claims.ok());
  EXPECT_EQ(claims.error().message, http::kErrBodyTooLarge);
}

TEST_F(OAuthClientTest, AProviderThatNeverAnswersRunsIntoTheLimit) {
  idp_.SetHang(Endpoint::kToken);
  // Kept short so that the test ends soon. Only the start of the message is compared below.
  ctx_.timeout = std::chrono::milliseconds(300);
  Result<OAuthTokenResponse> token = OAuthExchangeCode(ctx_, settings_, "c");
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().message.starts_with("timeout: ")) << token.error().message;
}

TEST_F(OAuthClientTest, ACancelledContextStopsTheCall) {
  idp_.SetHang(Endpoint::kUserinfo);
  // Cancels only once the provider is holding the request, so the test covers a call in flight and
  // not one cancelled before it began.
  std::thread canceller([&] {
    if (idp_.WaitForHanging()) ctx_.cancel.Cancel();
  });
  Result<OAuthUserClaims> claims = OAuthFetchUserinfo(ctx_, settings_, "t");
  // Must come before the ASSERT below: leaving the test with the thread still joinable would end
  // the process through std::terminate.
  canceller.join();
  ASSERT_FALSE(claims.ok());
  EXPECT_EQ(claims.error().message, http::kErrCanceled);
  // Returning an error isn't enough: the provider must also see that the held request was given
  // up.
  EXPECT_TRUE(idp_.WaitForAbandoned());
}

}  // namespace
}  // namespace quendal
