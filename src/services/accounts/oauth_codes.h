// The failure codes of the single sign-on flow, as they travel in page
// addresses (err=... on the login page, oauth_err=... on the linking pages).
#pragma once

#include <string_view>

namespace quendal {

inline constexpr std::string_view kOAuthErrState = "oauth_state";
inline constexpr std::string_view kOAuthErrDenied = "oauth_denied";
inline constexpr std::string_view kOAuthErrFailed = "oauth_failed";
inline constexpr std::string_view kOAuthErrLoginRequired = "oauth_login_required";
inline constexpr std::string_view kOAuthErrSubjectTaken = "oauth_subject_taken";
inline constexpr std::string_view kOAuthErrAlreadyLinked = "oauth_already_linked";

}  // namespace quendal
