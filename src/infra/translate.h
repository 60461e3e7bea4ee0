// Translation of dotted message keys such as "handlers.http.unauthorized".
#pragma once

#include <string>
#include <string_view>

namespace quendal {

// The text of `key` in the current language, or the key itself when no
// language pack has a text for it.
std::string T(std::string_view key);

}  // namespace quendal
