// The account API routes that need no page rendering.
#pragma once

#include "platform/result.h"
#include "platform/http/router.h"

namespace quendal {

// Binds GET /api/v1/captcha/new.
Status RegisterAccountAPIRoutes(http::Router& router);

}  // namespace quendal
