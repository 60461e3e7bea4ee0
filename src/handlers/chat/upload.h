// Chat attachments over HTTP: the agent's and the visitor's uploads, which
// store a file and post it into a chat as an image or file message, and the
// serving of stored files under /uploads/.
#pragma once

#include <cstddef>

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

// The body cap of both uploads: the largest accepted file
// (kMaxUploadFileBytes) plus room for the form's other fields. Bodies are
// spooled to a temporary file under the attachment root, never held in
// memory.
inline constexpr std::size_t kUploadBodyBytes = 11 * 1024 * 1024;

// GET and HEAD /uploads/<key>: a stored file with its content type by
// extension, nosniff and a day's private cache lifetime; ranges and
// conditional requests as the file server answers them. Any other method:
// 405 "method"; anything that is not a stored file: 404.
void HandleUploads(http::Request& r, http::Response& w);

// POST /api/agent/upload (login): fields `file` and optional `session_id`.
// Without a session the file is only stored; data {attachment, msg_type}.
// With one the agent's access and claim are checked (a queued session is
// accepted first) and the file is posted; data {attachment, message,
// msg_type}.
void HandleAPIAgentUpload(http::Request& r, http::Response& w, const RequestDeps& deps);

// POST and OPTIONS /api/widget/upload: fields `file`, `site_key`,
// `visitor_token`, `page_url` (the first two, when the form lacks them,
// from the query). Posts the file into the visitor's open
// session (creating a queued one when there is none); data: the widget
// service status plus `message`.
void HandleWidgetUpload(http::Request& r, http::Response& w, const RequestDeps& deps);

// The checks of the two uploads from the head, before a byte of the body
// is spooled (http::BodyRule::admit). The agent's upload needs a login
// (RequireLogin's answer otherwise). The widget's takes POST (and its
// preflight) only, and when its query names `site_key` and `visitor_token`
// (the widget names them there as well as in the form), they must name an
// active site whose origin rule lets the request in and a visitor of that
// site: the refusals are those of the upload itself.
bool AdmitAgentUpload(const http::Request& r, http::Response& w, const RequestDeps& deps);
bool AdmitWidgetUpload(const http::Request& r, http::Response& w, const RequestDeps& deps);

// The answer to a failure of storing a file: 413 too large, 400 type not
// allowed, 500 otherwise, with the translated text.
void WriteUploadError(http::Response& w, const Error& err);

// Binds /uploads/ and the two upload calls (those through WithDeps; the
// widget's preflight answers without the database).
Status RegisterUploadRoutes(http::Router& router);

}  // namespace quendal
