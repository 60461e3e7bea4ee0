// The password policy of local accounts and their bcrypt hashes.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

// Error texts of ValidatePassword, shown to the person choosing a password.
inline constexpr std::string_view kErrPasswordTooShort = "密码至少 6 位";
inline constexpr std::string_view kErrPasswordTooLong = "密码过长（不超过 72 字节）";
inline constexpr std::string_view kErrPasswordTooWeak = "密码过于简单，请换一个更安全的密码";

// Checks, in this order: at least 6 characters (code points), at most 72
// bytes (bcrypt ignores the rest), and not one of the well-known weak
// passwords (compared trimmed and lower-cased).
Status ValidatePassword(std::string_view password);

// ValidatePassword, then a bcrypt hash ("$2b$", cost 10). A password holding
// a NUL byte is refused, since bcrypt would only see the part before it.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches the bcrypt hash `hash` ("$2a$", "$2b$" and
// "$2y$" hashes all verify). An empty password or hash never matches.
bool VerifyPassword(std::string_view password, std::string_view hash);

}  // namespace quendal
