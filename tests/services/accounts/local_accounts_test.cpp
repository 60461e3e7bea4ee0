/*
 * Checks the rules for local accounts: which user names, e-mail addresses and passwords
 * registration accepts, and how the account lookups behave when the database fails. The rules are
 * plain functions tested with tables, and the lookups run against a FailingDatabase, so no test
 * server is needed.
 */
#include "services/accounts/local_accounts.h"

#include <gtest/gtest.h>

#include <string>

#include "services/account_test_env.h"

namespace quendal {
namespace {

// Each text goes through both checks. User names have 3 to 32 ASCII letters, digits or
// underscores. The whole text must match, so an address with a newline at its end is refused. The
// longest address is 254 bytes: 242 plus the 12 of @example.com.
TEST(LocalAccounts, RegistrationFieldRules) {
  struct Case {
    std::string text;
    bool username;
    bool email;
  };
  const Case cases[] = {
      {"abc", true, false},
      {"ab", false, false},
      {std::string(32, 'a'), true, false},
      {std::string(33, 'a'), false, false},
      {"under_score9", true, false},
      {"dot.ted", false, false},
      {"名字名字", false, false},
      {"a@example.com", false, true},
      {"first.last+tag@mail.example.co", false, true},
      {"a@example", false, false},
      {"a@example.c", false, false},
      {"a b@example.com", false, false},
      {"a@example.com\n", false, false},
      {std::string(242, 'a') + "@example.com", false, true},  // 254 bytes
      {std::string(243, 'a') + "@example.com", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidRegisterUsername(c.text), c.username) << c.text;
    EXPECT_EQ(ValidRegisterEmail(c.text), c.email) << c.text;
  }
}

// The minimum of six counts characters, not bytes. Blanks at the ends or capital letters do not
// get a common password past the weak rule.
TEST(LocalAccounts, PasswordPolicyBreakNamesTheRule) {
  struct Case {
    std::string password;
    PasswordRuleBreak rule;
  };
  const Case cases[] = {
      {"abcde", PasswordRuleBreak::kTooShort},
      {"密码", PasswordRuleBreak::kTooShort},  // six bytes, two characters
      {"密码密码密码", PasswordRuleBreak::kNone},
      {std::string(72, 'x'), PasswordRuleBreak::kNone},
      {std::string(73, 'x'), PasswordRuleBreak::kTooLong},
      {" Password1 ", PasswordRuleBreak::kTooWeak},
      {"QWERTY123", PasswordRuleBreak::kTooWeak},
      {"fine-pass-1", PasswordRuleBreak::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(PasswordPolicyBreak(c.password), c.rule) << c.password;
}

// The two UTF-8 bytes of Ä lie outside A to Z and must come through unchanged.
TEST(LocalAccounts, LowerASCIITouchesOnlyAToZ) { EXPECT_EQ(LowerASCII("MiXeD@Ä.COM"), "mixed@Ä.com"); }

// A lookup that fails is an error, so that the forms do not take a fault for
// a free name or a wrong password.
TEST(LocalAccounts, FailedLookupsAreErrors) {
  testing::FailingDatabase db;
  EXPECT_FALSE(FindActiveLoginAccount(db, "alice").ok());
  EXPECT_FALSE(UsernameTaken(db, "alice").ok());
  EXPECT_FALSE(EmailTaken(db, "alice@example.com").ok());
  EXPECT_FALSE(ReadPasswordHash(db, 1).ok());
  EXPECT_FALSE(UpdatePasswordHash(db, 1, "h", 1).ok());
  // An empty login is no account, without asking the database.
  auto empty = FindActiveLoginAccount(db, "");
  // Success without a value means that there is no such account, which callers must keep apart
  // from the errors above.
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
}

}  // namespace
}  // namespace quendal
