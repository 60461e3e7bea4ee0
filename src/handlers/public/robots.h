// /robots.txt, built from the public base address on each request.
#pragma once

#include "platform/http/http_types.h"

namespace quendal {

void ServeRobotsTxt(http::Request& req, http::Response& res);

}  // namespace quendal
