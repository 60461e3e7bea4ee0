// Lexical path cleaning for request paths.
#pragma once

#include <string>
#include <string_view>

namespace quendal::http {

// The shortest path equal to `path` by purely lexical processing, always
// rooted: repeated slashes fold into one, "." segments are dropped, ".."
// removes the segment before it and never climbs above "/". A trailing slash
// is kept (except that "/" stays "/"). "" becomes "/".
std::string CleanPath(std::string_view path);

}  // namespace quendal::http
