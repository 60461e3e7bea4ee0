// The canned-reply page of the user console and its JSON API, which the
// agent console reads as well.
//
// Every handler begins with RequireLogin: without a login the page is
// redirected to the login page and the API answers 401. API answers are
// reply envelopes: {"data":…,"success":true} on success, {"message":…,
// "success":false} with the status of the failure otherwise.
#pragma once

#include <cstddef>

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/result.h"
#include "platform/http/router.h"

namespace quendal {

// Most bytes of a save request's body.
inline constexpr std::size_t kCannedSaveBodyBytes = 65536;

// GET /user/canned: the page user/canned.html with the user's replies as
// Data.Items (id, title, content, shortcut, sort_order, updated_at; by
// sort_order, then id; at most kCannedRepliesPerUser) and Data.ActiveNav
// "canned"; 500 when they cannot be read.
void HandleUserCanned(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /api/user/canned: data {items: [{id, title, content, shortcut}]} in
// the page's order; 500 handlers.err_system when they cannot be read.
void HandleAPIUserCannedList(http::Request& r, http::Response& w, const RequestDeps& deps);
// GET /api/agent/canned: the same answer as HandleAPIUserCannedList.
void HandleAPIAgentCanned(http::Request& r, http::Response& w, const RequestDeps& deps);

// POST /api/user/canned with the JSON body {id, title, content, shortcut,
// sort_order}: id 0 or absent stores a new reply, a positive id rewrites
// that reply of the user. Data {id}. Refusals: 400 "invalid" for a body of
// the wrong shape (sort_order must fit the column: a 32-bit integer), 400
// handlers.err_content_required when no text is left of the content, 400
// handlers.canned.limit for a new reply beyond kCannedRepliesPerUser, 500
// handlers.err_save_failed when the count or the insert fails, 400
// handlers.err_save_failed when the id is not one of the user's replies or
// the update fails. Saving a reply unchanged succeeds.
void HandleAPIUserCannedSave(http::Request& r, http::Response& w, const RequestDeps& deps);

// POST /api/user/canned/{id}/delete: deletes that reply of the user; data
// {id}, also when the user had no such reply. 400 "invalid" for an id that
// is not a positive decimal number, 500 handlers.err_delete_failed when the
// delete fails.
void HandleAPIUserCannedDelete(http::Request& r, http::Response& w, const RequestDeps& deps);

// Binds the five routes above with WithDeps (the save with its body cap).
Status RegisterCannedRoutes(http::Router& router);

}  // namespace quendal
