#include "services/accounts/password.h"

#include <gtest/gtest.h>

#include <string>

namespace quendal {
namespace {

TEST(ValidatePassword, RulesApplyInOrderWithTheirTexts) {
  struct Case {
    std::string password;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"", kErrPasswordTooShort},
      {"abcde", kErrPasswordTooShort},
      {"admin", kErrPasswordTooShort},          // weak too, but the length rule comes first
      {"密码", kErrPasswordTooShort},           // 6 bytes, 2 characters
      {"密码密码密码", {}},                     // 6 characters, 18 bytes
      {"xk9#Lm", {}},
      {std::string(72, 'x'), {}},
      {std::string(73, 'x'), kErrPasswordTooLong},
      {"密码密码密码密码密码密码密码密码密码密码密码密码密码", kErrPasswordTooLong},  // 25 characters, 75 bytes
      {"Password1 ", kErrPasswordTooWeak},     // trimmed and lower-cased
      {"  ADMIN123\t", kErrPasswordTooWeak},
      {"QuenDal", kErrPasswordTooWeak},
      {"brenholt", kErrPasswordTooWeak},
      {"adm\xC4\xB0n123", kErrPasswordTooWeak},  // U+0130 lower-cases to i
      {"password12", {}},
      {"pass word1", {}},
  };
  for (const Case& c : cases) {
    Status st = ValidatePassword(c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.password << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.ok()) << c.password;
      EXPECT_EQ(st.error().message, c.error) << c.password;
    }
  }
}

TEST(ValidatePassword, EveryWeakEntryIsRefused) {
  const char* weak[] = {"123456",   "1234567", "12345678", "123456789", "1234567890", "password", "password1",
                        "passw0rd", "qwerty",  "qwerty123", "abc123",   "abcdef",     "11111111", "000000",
                        "666666",   "888888",  "88888888", "admin",     "admin123",   "admin888", "root",
                        "root123",  "letmein", "welcome",  "iloveyou",  "monkey",     "dragon",   "master",
                        "login",    "quendal", "norvix",   "dravent",   "brenholt"};
  ASSERT_EQ(std::size(weak), 33u);
  for (const char* w : weak) {
    // Short entries can only be reached with blanks around them, which the
    // length rule counts.
    const std::string padded = std::string(w).size() < 6 ? std::string("  ") + w + "  " : std::string(w);
    Status st = ValidatePassword(padded);
    ASSERT_FALSE(st.ok()) << w;
    EXPECT_EQ(st.error().message, kErrPasswordTooWeak) << w;
  }
}

TEST(HashPassword, HashesWithBcryptCost10AndVerifies) {
  Result<std::string> hash = HashPassword("Tr0ub4dor&3");
  ASSERT_TRUE(hash.ok()) << hash.error().message;
  EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(VerifyPassword("Tr0ub4dor&3", *hash));
  EXPECT_FALSE(VerifyPassword("Tr0ub4dor&4", *hash));
  EXPECT_FALSE(VerifyPassword("", *hash));
  EXPECT_FALSE(VerifyPassword("Tr0ub4dor&3", ""));

  // Two hashes of one password differ (fresh salt) and both verify.
  Result<std::string> again = HashPassword("Tr0ub4dor&3");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *hash);
  EXPECT_TRUE(VerifyPassword("Tr0ub4dor&3", *again));

  // The same hash under the older prefixes verifies too (same algorithm for
  // ASCII passwords).
  for (const char* prefix : {"$2a$", "$2y$"}) {
    std::string other = *hash;
    other.replace(0, 4, prefix);
    EXPECT_TRUE(VerifyPassword("Tr0ub4dor&3", other)) << prefix;
  }
}

TEST(HashPassword, KnownVectorAndRefusals) {
  // A published bcrypt test vector.
  EXPECT_TRUE(VerifyPassword("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_FALSE(VerifyPassword("U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  // Not a bcrypt hash, or a damaged one.
  EXPECT_FALSE(VerifyPassword("secret", "plain-text"));
  EXPECT_FALSE(VerifyPassword("U*U", "$2a$05$CCCC"));

  Result<std::string> weak = HashPassword("password1");
  ASSERT_FALSE(weak.ok());
  EXPECT_EQ(weak.error().message, kErrPasswordTooWeak);
  Result<std::string> long_pw = HashPassword(std::string(73, 'z'));
  ASSERT_FALSE(long_pw.ok());
  EXPECT_EQ(long_pw.error().message, kErrPasswordTooLong);

  // bcrypt would see only "abcdef" of this one.
  Result<std::string> nul = HashPassword(std::string("abcdef\0ghijkl", 13));
  EXPECT_FALSE(nul.ok());
  Result<std::string> hash = HashPassword("abcdefgh");
  ASSERT_TRUE(hash.ok());
  EXPECT_FALSE(VerifyPassword(std::string("abcdefgh\0x", 10), *hash));
}

}  // namespace
}  // namespace quendal
