// Turning a {ref} route segment into a site or chat session of the
// logged-in owner, and adding references and visitor labels to row maps.
//
// A bad reference, a missing or deleted object, another owner's object and a
// database error are all answered alike (404), so the answer never tells
// whether a reference was well formed or whose object it names.
#pragma once

#include <cstdint>
#include <string>

#include "handlers/common/auth_session.h"
#include "infra/db/db_value.h"
#include "platform/http/http_types.h"

namespace quendal {

// An object found by its reference: its id and its row.
struct OwnedRef {
  int64_t id = 0;
  DbRow row;
};

// The active site (status 1) of `user` named by the path value "ref", with
// every column of its qd_sites row. Otherwise 404: with `as_json`
// {"message": text of "handlers.sites.not_found", "success": false}, else
// the plain "404 page not found". With no user, false and nothing written.
// Administrators get no exception.
[[nodiscard]] bool ParseOwnedSiteRef(http::Response& w, const http::Request& r, const SessionUser* user,
                                     bool as_json, OwnedRef& out);

// The chat session named by the path value "ref" whose site belongs to
// `user` (whatever the site's status). The row holds the session's columns,
// then its visitor's (which replace same-named ones: id, site_id,
// referrer), then site_name and the site's user_id: use `out.id` for the
// session's id. Otherwise the plain 404; with no user, false and nothing
// written.
[[nodiscard]] bool ParseOwnedSessionRef(http::Response& w, const http::Request& r, const SessionUser* user,
                                        OwnedRef& out);

// Adds "site_ref" (the reference of the row's id) when it can be made.
void AttachSiteRef(DbRow& row);
// Adds "session_ref" (of the row's id) when it can be made, and always
// "visitor_label".
void AttachSessionRef(DbRow& row);
// As above with the session's id given: for the row of ParseOwnedSessionRef,
// whose "id" is the visitor's.
void AttachSessionRef(DbRow& row, int64_t session_id);

// The trimmed visitor_name; else the text of "handlers.chat.visitor" when
// visitor_id is 0 or below; else "handlers.leads.visitor_prefix" followed
// by the visitor id.
std::string SessionVisitorLabel(const DbRow& row);
// The same rule with a visitor row's name and id.
std::string VisitorListLabel(const DbRow& row);

}  // namespace quendal
