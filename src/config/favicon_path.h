// The web path of an uploaded favicon.
#pragma once

#include <string>
#include <string_view>

namespace quendal {

// "/cache/favicon/<name>" when the trimmed path is exactly that with a name
// holding no "/", "\" or "..", whose lower-case extension is .ico, .png,
// .jpg, .jpeg, .gif or .webp; otherwise empty.
std::string NormalizeFaviconWebPath(std::string_view path);

}  // namespace quendal
