/*
 * Feeds JSON texts to the two provider-answer parsers and checks the claims, token fields or error
 * messages that come out. No network or database is involved: each test is a table of bodies or a
 * few single calls. The userinfo parser trims its text claims and needs a usable subject, while
 * the token parser leaves the token as it was received.
 */
#include "services/accounts/oauth_claims.h"

#include <gtest/gtest.h>

#include <string>

namespace quendal {
namespace {

// Folds both outcomes into one string so that a table can hold them side by side: a parsed subject
// comes back as it is, a refusal as "error: missing sub".
std::string SubOf(const std::string& body) {
  Result<OAuthUserClaims> c = ParseOAuthUserinfo(body);
  return c.ok() ? c->sub : "error: " + c.error().message;
}

// Numbers keep the digits they were written with: two subjects that one
// double cannot tell apart stay apart.
TEST(OAuthClaims, NumericSubjectsKeepTheirDigits) {
  // 9007199254740992 is 2^53, and as a double 9007199254740993 rounds to that same value. "1.50"
  // and "1e3" show that the written text is kept, not a number printed again.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"sub":9007199254740993})", "9007199254740993"},
      {R"({"sub":9007199254740992})", "9007199254740992"},
      {R"({"sub":1234567})", "1234567"},
      {R"({"sub":-42})", "-42"},
      {R"({"sub":18446744073709551615})", "18446744073709551615"},  // the largest uint64
      {R"({"sub":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"sub":1.50})", "1.50"},
      {R"({"sub":1e3})", "1e3"},
      {R"({"sub":" abc "})", "abc"},
      {R"({"sub":true})", "true"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(SubOf(body), want) << body;
}

TEST(OAuthClaims, TheOtherClaims) {
  Result<OAuthUserClaims> c =
      ParseOAuthUserinfo(R"({"sub":"s","preferred_username":" Ann ","email":" a@b.c ","nested":{"sub":"x"}})");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->sub, "s");  // only the top level counts
  EXPECT_EQ(c->preferred_username, "Ann");
  EXPECT_EQ(c->email, "a@b.c");
  EXPECT_FALSE(c->email_verified);

  // The blank preferred_username trims to nothing, so username is used in its place.
  c = ParseOAuthUserinfo(R"({"sub":"s","preferred_username":"  ","username":"fallback","sub":"last"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->preferred_username, "fallback");
  EXPECT_EQ(c->sub, "last");  // a repeated key keeps its last value
}

TEST(OAuthClaims, OnlyTrueOrTheTextTrueVerifiesTheAddress) {
  // The first text is pasted into the body as raw JSON, so its quotes matter: true is a boolean,
  // while "true" in quotes is a string.
  const std::pair<const char*, bool> cases[] = {
      {"true", true},   {R"("true")", true}, {"false", false}, {R"("TRUE")", false},
      {R"("yes")", false}, {"1", false},     {"null", false},  {R"(["true"])", false},
  };
  for (const auto& [value, want] : cases) {
    Result<OAuthUserClaims> c = ParseOAuthUserinfo(std::string(R"({"sub":"s","email_verified":)") + value + "}");
    ASSERT_TRUE(c.ok()) << value;
    EXPECT_EQ(c->email_verified, want) << value;
  }
}

TEST(OAuthClaims, RefusedAnswers) {
  // Every bracket is closed again, so the text is well-formed and only its depth of nesting can
  // get it refused.
  const std::string deep = std::string(R"({"sub":"s","x":)") + std::string(1001, '[') + std::string(1001, ']') + "}";
  // One character over the limit; the last check of this test accepts 255.
  const std::string long_sub = R"({"sub":")" + std::string(256, 'x') + R"("})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"email":"a@b.c"})", "missing sub"},
      {R"({"sub":""})", "missing sub"},
      {R"({"sub":null})", "missing sub"},
      {R"({"sub":{"id":1}})", "missing sub"},
      {R"({"sub":[1]})", "missing sub"},
      {long_sub, "sub too long"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(SubOf(body), "error: " + want) << body.substr(0, 40);

  // Only the refusal is checked here, not its text. The bodies are non-objects, an empty or
  // cut-off text, trailing characters, a byte that isn't valid UTF-8, and the deep nesting.
  for (const std::string& body : {std::string(R"([{"sub":"s"}])"), std::string(R"("s")"), std::string("42"),
                                  std::string(""), std::string("{"), std::string(R"({"sub":"s"} x)"),
                                  std::string("{\"sub\":\"\xff\"}"), deep}) {
    EXPECT_FALSE(ParseOAuthUserinfo(body).ok()) << body.substr(0, 40);
  }
  EXPECT_EQ(SubOf(R"({"sub":")" + std::string(255, 'x') + R"("})"), std::string(255, 'x'));
}

TEST(OAuthClaims, TokenAnswer) {
  // The key is written "Access_Token" on purpose: its letter case must not matter.
  Result<OAuthTokenResponse> t =
      ParseOAuthTokenResponse(R"({"Access_Token":" tok ","token_type":"Bearer","expires_in":60,"scope":"x"})");
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->access_token, " tok ");  // as received
  EXPECT_EQ(t->expires_in, 60);

  // A blank token is refused although an accepted one isn't trimmed. The number 5 isn't taken as
  // text, and 1.5 isn't a whole number of seconds.
  for (const char* body : {R"({"token_type":"Bearer"})", R"({"access_token":" "})", R"({"access_token":5})",
                           R"({"access_token":"a","expires_in":1.5})", "[]", "not json"}) {
    EXPECT_FALSE(ParseOAuthTokenResponse(body).ok()) << body;
  }
  EXPECT_EQ(ParseOAuthTokenResponse("{}").error().message, "missing access_token");
}

}  // namespace
}  // namespace quendal
