// Account names and placeholder passwords for accounts that single sign-on
// creates, and the random texts of the sign-on flow.
//
// Thread-safety: stateless; safe from any thread. Errors: the random source
// failing, and OAuthEnsureUsername's below.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

// Longest account name that sign-on makes, in characters.
inline constexpr std::size_t kOAuthUsernameMax = 32;
// Candidates OAuthEnsureUsername tries: the name itself, then the name with
// the suffixes "_1", "_2", ... up to one less than this.
inline constexpr int kOAuthUsernameCandidates = 80;

// `bytes` bytes from the cryptographic random source in unpadded URL-safe
// Base64. Fails only when the random source fails.
Result<std::string> OAuthRandomText(std::size_t bytes);

// The name reduced to ASCII letters, digits and single inner "_": blanks
// trimmed; " ", "." and "-" become "_", so does every other character that
// is not an ASCII letter or digit; "__" becomes "_" in one left-to-right
// pass; "_" trimmed from both ends; at most kOAuthUsernameMax characters;
// "_" trimmed again.
std::string OAuthSanitizeUsername(std::string_view text);

// The sanitised preferred name when it has 3 characters or more; else the
// sanitised part of the e-mail address before its first "@" when that has 3
// or more; else "u" and 8 random bytes (12 characters). The subject is not
// used. Gives "" only when the random source fails.
std::string OAuthPickUsername(std::string_view preferred, std::string_view email, std::string_view subject);

// The first free account name among the kOAuthUsernameCandidates
// candidates (`name`, `name`_1, ...), where the name is cut (to
// kOAuthUsernameMax minus the suffix's length, at least 3 characters)
// before a suffix is appended. A name of fewer than 3 characters is first
// replaced by a random one. A name counts as free when no qd_users row holds
// it. Errors: "oauth username exhausted", and a failed lookup's (a name
// that could not be checked is not handed out).
Result<std::string> OAuthEnsureUsername(Database& db, std::string_view name, std::string_view subject);

// "oauth:" and 28 random bytes (44 characters): the password of an account
// made by sign-on, never shown to anyone. Gives "" only when the random
// source fails.
std::string OAuthPlaceholderPassword();

}  // namespace quendal
