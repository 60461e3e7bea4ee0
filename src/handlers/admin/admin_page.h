// What every page of the administrator's console shares: the page frame
// (the menu entry to mark, the page key "admin", the template under admin/)
// and the reading of the console's form integers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "infra/db/database.h"
#include "platform/http/http_types.h"
#include "services/accounts/session_user.h"

namespace quendal {

// Renders `name` for the administrator `user` with the title, `data` (an
// object) and ActiveNav set to `nav`.
void RenderAdminPage(Database& db, const http::Request& r, http::Response& w, const SessionUser& user,
                     std::string_view title, std::string_view nav, std::string_view name, nlohmann::json data);

// The form value `key`, trimmed, as a whole base-10 integer; `fallback` when
// it is missing or is not one.
int64_t AdminFormInt(const http::Request& r, std::string_view key, int64_t fallback);

}  // namespace quendal
