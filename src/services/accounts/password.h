// The password policy of local accounts and their bcrypt hashes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

// The policy's bounds. bcrypt reads no more than kMaxPasswordBytes bytes of
// a password, so a longer one is refused rather than silently cut.
inline constexpr std::size_t kMinPasswordRunes = 6;
inline constexpr std::size_t kMaxPasswordBytes = 72;
inline constexpr int kBcryptCost = 10;

// Error texts of ValidatePassword, shown to the person choosing a password
// (their numbers are the bounds above).
inline constexpr std::string_view kErrPasswordTooShort = "密码至少 6 位";
inline constexpr std::string_view kErrPasswordTooLong = "密码过长（不超过 72 字节）";
inline constexpr std::string_view kErrPasswordTooWeak = "密码过于简单，请换一个更安全的密码";

// Checks, in this order: at least kMinPasswordRunes characters (code
// points), at most kMaxPasswordBytes bytes, and not one of the well-known
// weak passwords (compared trimmed and lower-cased).
Status ValidatePassword(std::string_view password);

// ValidatePassword, then a bcrypt hash ("$2b$", cost kBcryptCost). A password holding
// a NUL byte is refused, since bcrypt would only see the part before it.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches the bcrypt hash `hash` ("$2a$", "$2b$" and
// "$2y$" hashes all verify). An empty password or hash never matches.
bool VerifyPassword(std::string_view password, std::string_view hash);

// Spends the time of a VerifyPassword against a stored hash, for a login
// whose account does not exist (or cannot log in): the answer then takes as
// long as for a wrong password, and does not tell which names exist.
void SpendPasswordCheck(std::string_view password);

}  // namespace quendal
