// A site's IM alert settings in the owner's console: the save of the
// settings form (GET and POST /user/sites/{ref}/notify) and the test send to
// one channel or to all ready ones (POST /api/user/sites/{ref}/notify/test).
//
// Both begin with RequireLogin; a {ref} that is not an active site of the
// logged-in user answers 404 (plain on the page route, JSON on the API).
// Stored credentials are never shown: the page and the payloads carry only
// their masks and presence flags.
#pragma once

#include <cstddef>

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

// Most bytes of a request body of these routes.
inline constexpr std::size_t kSiteNotifyBodyBytes = 65536;

// Any method but POST: 302 to /user/sites?notify=<ref>, where the sites
// page opens the settings. POST merges the form into the stored settings.
// A refusal answers 400 {message, success false} to AJAX callers and the
// page user/site_notify.html (the stored settings, never the refused input,
// and Err) to others; a write that fails does the same with status 500 (AJAX)
// and handlers.err_save_failed. Success stores the settings; AJAX callers get
// data {message, site: the site payload}, others a 302 to
// /user/sites/<ref>/notify?ok=1. A form that cannot be read is 400 "bad
// request".
void HandleUserSiteNotify(http::Request& r, http::Response& w, const RequestDeps& deps);

// The form field `channel` (trimmed, any letter case) "dingtalk", "feishu"
// or "telegram" tests that channel; anything else tests every ready one.
// One channel: 400 with handlers.notify.need_* when it is not ready, 400
// with the send's error, else data {message}. All: data {channels, message}
// when at least one received the test (failures appended in "（…）"), else
// 400 with the error.
void HandleAPISiteNotifyTest(http::Request& r, http::Response& w, const RequestDeps& deps);

Status RegisterSiteNotifyRoutes(http::Router& router);

}  // namespace quendal
