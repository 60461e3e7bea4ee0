// Turning a {ref} route segment into a site or chat session of the
// logged-in owner.
//
// A bad reference, a missing or deleted object and another owner's object
// are all answered alike (404), so the answer never tells whether a
// reference was well formed or whose object it names. A failed read is
// logged and answered 500: it says nothing about the reference either.
//
// Thread-safety: stateless. The references and visitor labels of rows are
// the services' (AttachSiteRef in services/sites/site_payload.h,
// AttachSessionRef in services/chat/session_rows.h).
#pragma once

#include <cstdint>
#include <string>

#include "handlers/common/auth_session.h"
#include "infra/db/database.h"
#include "infra/db/db_value.h"
#include "platform/http/http_types.h"
#include "services/chat/session_rows.h"
#include "services/sites/site_payload.h"

namespace quendal {

// An object found by its reference: its id and its row.
struct OwnedRef {
  int64_t id = 0;
  DbRow row;
};

// The active site of `user` named by the path value "ref", with every
// column of its qd_sites row. Otherwise 404: with `as_json`
// {"message": text of "handlers.sites.not_found", "success": false}, else
// the plain "404 page not found"; a failed read answers 500 (JSON
// "handlers.err_system", else the plain text of it). With no user, false
// and nothing written. Administrators get no exception.
[[nodiscard]] bool ParseOwnedSiteRef(Database& db, http::Response& w, const http::Request& r,
                                     const SessionUser* user, bool as_json, OwnedRef& out);

// The chat session named by the path value "ref" whose site belongs to
// `user` (whatever the site's status): the row of
// LoadSessionWithVisitorAndSite, so use `out.id` for the session's id.
// Otherwise the plain 404 (500 for a failed read); with no user, false and
// nothing written.
[[nodiscard]] bool ParseOwnedSessionRef(Database& db, http::Response& w, const http::Request& r,
                                        const SessionUser* user, OwnedRef& out);

}  // namespace quendal
