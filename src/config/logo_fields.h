// Normal forms of the logo keys of the app section (the public logo and the
// optional console logo), applied when the configuration is loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_model.h"

namespace quendal {

inline constexpr const char* kDefaultLogoIconColor = "#002fa7";

// Last blank-separated word, lower case, when it is an icon class
// ("bx-", "bxs-" or "bxl-" then [a-z0-9-]+); else empty.
std::string NormalizeLogoIcon(std::string_view value);
// "#rrggbb" in lower case ("#abc" doubled out, "#" added when missing);
// "#002fa7" for an empty or invalid colour.
std::string NormalizeLogoIconColor(std::string_view value);
// As NormalizeLogoIconColor, but empty, "auto" or an invalid colour give "".
std::string NormalizeLogoTextColor(std::string_view value);
// "circle" or "square".
std::string NormalizeLogoIconShape(std::string_view value);
// A usable logo image address (an uploaded /cache/logo/ file or an http(s)
// address; "//" gains "https:"), else empty.
std::string NormalizeLogoImageURL(std::string_view value);
// The size rule: 0 or below gives `fallback`, else clamped to [lo, hi].
int64_t ClampLogoSize(int64_t value, int64_t fallback, int64_t lo, int64_t hi);
// The console logo has any key of its own set.
bool UserLogoConfigured(const AppConfig& app);

// Normalises the logo keys of `app` in place; a blank text logo takes the
// brand logo text.
void NormalizeAppLogoFields(AppConfig& app);

}  // namespace quendal
