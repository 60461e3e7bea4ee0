/*
 * Checks how a provider's name and email become a free local username, and how the placeholder
 * password and random texts are made. A name is sanitised first, then picked from the name, the
 * mailbox or chance, and last tried against qd_users with numbered suffixes until one is free. The
 * first steps are tested without a database; the last needs an AccountDb, or a failing database
 * for its error path.
 */
#include "services/accounts/oauth_username.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "services/account_test_env.h"
#include "services/accounts/password.h"

namespace quendal {
namespace {

using testing::AccountDb;

TEST(OAuthUsername, Sanitize) {
  // "José Núñez" first becomes "Jos__N__ez", then each "__" shrinks to "_". The literal holding
  // the stray bytes is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  const std::pair<std::string, std::string> cases[] = {
      {"Jane Doe", "Jane_Doe"},
      {"ann.lee", "ann_lee"},
      {"  a-b  ", "a_b"},
      {"a--b", "a_b"},            // "__" becomes "_"
      {"a---b", "a__b"},          // one pass: three leave two
      {"a----b", "a__b"},
      {"_.-x-._", "x"},
      {"José Núñez", "Jos_N_ez"},  // one "_" per character, not per byte
      {"李雷", ""},
      {"a\xff\xfe" "b", "a_b"},  // each stray byte is one character
      {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345"},
      {"abcdefghijklmnopqrstuvwxyz01234_6789", "abcdefghijklmnopqrstuvwxyz01234"},  // cut, then trimmed
      {"\t\u3000bob\u3000", "bob"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(OAuthSanitizeUsername(in), want) << in;
}

TEST(OAuthUsername, PickPrefersTheNameThenTheMailboxThenChance) {
  EXPECT_EQ(OAuthPickUsername("Jane Doe", "x@example.com", "s"), "Jane_Doe");
  // "al" has only two characters, too short for a username, so the mailbox is used. In the next
  // case the mailbox ends at the first "@": cutting at the last one would give "a_b_c".
  EXPECT_EQ(OAuthPickUsername("al", "ann.lee@example.com", "s"), "ann_lee");
  EXPECT_EQ(OAuthPickUsername("", "a.b@c@d", "s"), "a_b");
  const std::string random = OAuthPickUsername("李", "@example.com", "subject-is-not-used");
  EXPECT_TRUE(RE2::FullMatch(random, "u[A-Za-z0-9_-]{11}")) << random;
  EXPECT_NE(OAuthPickUsername("", "", "s"), OAuthPickUsername("", "", "s"));
}

TEST(OAuthUsername, PlaceholderPasswordIsRandomAndHashable) {
  const std::string a = OAuthPlaceholderPassword();
  // The prefix and 38 random characters make 44 bytes, within the 72 that HashPassword accepts.
  EXPECT_TRUE(RE2::FullMatch(a, "oauth:[A-Za-z0-9_-]{38}")) << a;
  EXPECT_NE(a, OAuthPlaceholderPassword());
  Result<std::string> hash = HashPassword(a);
  ASSERT_TRUE(hash.ok()) << hash.error().message;
  EXPECT_TRUE(VerifyPassword(a, *hash));
}

TEST(OAuthUsername, RandomTextLengths) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 8u, 24u, 28u}) {
    Result<std::string> t = OAuthRandomText(n);
    ASSERT_TRUE(t.ok());
    // The length of base64 without padding, 4n/3 rounded up: 1 byte gives 2 characters, 3 give 4,
    // 8 give 11 and 28 give 38.
    EXPECT_EQ(t->size(), (n * 4 + 2) / 3) << n;
    EXPECT_TRUE(RE2::FullMatch(*t, "[A-Za-z0-9_-]*")) << *t;
  }
}

class OAuthEnsureUsernameTest : public ::testing::Test {
 protected:
  void SetUp() override { QUENDAL_ACCOUNT_DB_OR_SKIP(db_); }
  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // recorded.
  void Take(const std::string& name) {
    ASSERT_TRUE(db_->db().InsertPrepared("INSERT INTO qd_users (username) VALUES (?)", {name}).ok()) << name;
  }
  std::unique_ptr<AccountDb> db_;
};

TEST_F(OAuthEnsureUsernameTest, TakesTheFirstFreeCandidate) {
  Result<std::string> free = OAuthEnsureUsername(db_->db(), "Jane_Doe", "s");
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(*free, "Jane_Doe");
  Take("Jane_Doe");
  Take("JANE_DOE_1");  // the collation ignores letter case, so does the check
  Result<std::string> third = OAuthEnsureUsername(db_->db(), "Jane_Doe", "s");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, "Jane_Doe_2");
}

TEST_F(OAuthEnsureUsernameTest, SuffixesKeepNamesWithin32Characters) {
  const std::string long_name(32, 'n');
  Take(long_name);
  // Suffixes "_1" to "_9" take two characters, leaving 30 of the name. "_10" takes three, so the
  // expected name keeps 29 and is again 32 long.
  for (int i = 1; i <= 9; ++i) Take(std::string(30, 'n') + "_" + std::to_string(i));
  Result<std::string> name = OAuthEnsureUsername(db_->db(), long_name, "s");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, std::string(29, 'n') + "_10");
}

TEST_F(OAuthEnsureUsernameTest, ShortNamesBecomeRandomAndEightyTakenIsTheEnd) {
  Result<std::string> random = OAuthEnsureUsername(db_->db(), "ab", "s");
  ASSERT_TRUE(random.ok());
  EXPECT_TRUE(RE2::FullMatch(*random, "u[A-Za-z0-9_-]{11}")) << *random;

  Take("bob");
  // With "bob" itself, "bob_1" to "bob_79" make 80 taken names, which is every candidate that is
  // tried.
  for (int i = 1; i < 80; ++i) Take("bob_" + std::to_string(i));
  Result<std::string> none = OAuthEnsureUsername(db_->db(), "bob", "s");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "oauth username exhausted");
}

TEST(OAuthEnsureUsername, AFailedLookupHandsOutNoName) {
  // A failed lookup must not be read as "nobody has this name", or a taken name could be handed
  // out.
  testing::FailingDatabase db;
  Result<std::string> name = OAuthEnsureUsername(db, "Jane_Doe", "s");
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().message, testing::FailingDatabase::kMessage);
}

}  // namespace
}  // namespace quendal
