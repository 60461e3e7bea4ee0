// The public announcements page, GET (and HEAD) /announcements: the list of
// published items, newest publication first, kPublicAnnouncementsPerPage to
// a page (?page=), and one item (?id=). An id that names no published item
// shows the first page with a notice; a list that cannot be read shows a
// generic notice (the cause is logged, never shown to visitors).
#pragma once

#include <cstdint>

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

inline constexpr int64_t kPublicAnnouncementsPerPage = 25;

void HandlePublicAnnouncements(http::Request& r, http::Response& w, const RequestDeps& deps);

// Binds GET /announcements (WithDeps).
Status RegisterPublicAnnouncementRoutes(http::Router& router);

}  // namespace quendal
