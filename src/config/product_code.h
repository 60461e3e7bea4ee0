// The installation's product code as the configuration's logo and site-name
// rules see it, and the brand logo text that follows from it.
#pragma once

#include <string>
#include <string_view>

namespace quendal {

// "norvix" when `code`, trimmed, equals "norvix" ignoring case; else "quendal".
std::string NormalizeProductCode(std::string_view code);

// Records the product code: trimmed and lower-cased; an empty code keeps the
// previous one. Called once at start-up (SetOfficialBrand).
void SetOfficialProductCode(std::string_view code);

// The recorded product code. Until start-up records one it is this build's
// own product code.
std::string OfficialProductCode();

// "Ostrel客服(Norvix)" when the product code is "norvix", else "Quendal".
std::string BrandLogoText();

// The trimmed text, or BrandLogoText() when it is blank.
std::string ResolveDisplayLogoText(std::string_view text);

}  // namespace quendal
