// The JSON status of the logged-in user's sign-on link and the removal of
// the link. Both read the login with GetSessionUser and never renew it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "handlers/common/route_deps.h"
#include "services/accounts/oauth_accounts.h"
#include "infra/db/database.h"
#include "platform/http/http_types.h"
#include "platform/result.h"

namespace quendal {


// GET /api/user/oauth/status: 405 / 401 {"message","success":false}
// ("method", "unauthorized"), 500 when the status cannot be read, else
// {"data": the status, "success": true}.
void HandleAPIUserOAuthStatus(http::Request& r, http::Response& w, const RequestDeps& deps);

// POST /api/user/oauth/unlink: deletes the user's identities of the current
// provider label. 405 "method", 401 "unauthorized", 400 while sign-on is
// not ready, 403 when local login is off and this is the account's only
// identity, 500 when that count or the delete fails; else
// {"data":{"linked":false},"message","success":true}.
void HandleAPIUserOAuthUnlink(http::Request& r, http::Response& w, const RequestDeps& deps);

}  // namespace quendal
