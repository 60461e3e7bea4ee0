// The single sign-on binding of the logged-in user, as the pages that show it
// (the password page, the administrator's settings) hand it to their
// templates.
//
// Page data is a JSON object; the function adds keys to it and leaves other
// keys alone. A value that is neither an object nor null is left as it is.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "platform/http/http_types.h"

namespace quendal {

// Adds OAuthReady, OAuthLinked and OAuthProvider (OAuthStatusForUser; all
// three false or empty when it fails); with a request also OAuthBindOk
// (true, only when the query oauth_link is "1") and OAuthErrMsg
// (OAuthLinkErrMessage of the trimmed query oauth_err, only when that is not
// empty). Does nothing without a map.
void AttachOAuthBindPageData(Database& db, nlohmann::json* data, int64_t user_id, const http::Request* r);

// The text of a failure code (trimmed) on a page with binding data; any code
// without a text of its own gives the text of "oauth.err_failed".
std::string OAuthLinkErrMessage(std::string_view code);

}  // namespace quendal
