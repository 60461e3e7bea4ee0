// The administrator's overview pages: the dashboard (also every GET under
// /admin/ that no other route takes), users with their quota and status,
// sites, chat sessions and the notification event log; and the route table
// of the whole console.
//
// Every handler begins with RequireAdmin: no login is redirected to the
// login page, another role gets 403 with the text of
// "handlers.admin.forbidden".
#pragma once

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

void HandleAdminDashboard(http::Request& r, http::Response& w, const RequestDeps& deps);
// GET: the list. POST: the update of one user (user_id, max_sites, status):
// AJAX callers get {"data":{"message"},"success":true}, others a 302 back to
// the list; a refusal is 400 (unreadable form, disabling oneself), 404
// (unknown user) or 500 (failed update), as JSON for AJAX callers and plain
// text otherwise.
void HandleAdminUsers(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminSites(http::Request& r, http::Response& w, const RequestDeps& deps);
// ?status=0, 1 or 2 lists only that status; anything else every session.
void HandleAdminSessions(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminNotifyEvents(http::Request& r, http::Response& w, const RequestDeps& deps);
// The visitor-event tables with their months, rows and sizes, newest month
// first and the main table last; a listing that fails answers 500 with its
// text, as plain text and no page.
void HandleAdminVisitorEventTables(http::Request& r, http::Response& w, const RequestDeps& deps);

// Binds the console: /admin and /admin/ (the dashboard), users, sites,
// sessions, notify-events, visitor-event-tables, settings, announcements and
// attachments (WithDeps).
Status RegisterAdminRoutes(http::Router& router);

}  // namespace quendal
