// A site's public key and secret, the widget's position on the page, and
// the embed snippet an owner pastes into a website. Pure functions apart
// from the random source.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quendal {

// Time limit, in milliseconds, of the snippet's load of the site's loader.
inline constexpr int kEmbedLoaderTimeoutMs = 10000;

// "sk_quendal_" and 24 lower-case hex digits (12 random bytes).
std::string GenerateSiteKey();
// 32 lower-case hex digits (16 random bytes).
std::string GenerateSiteSecret();

// The text trimmed; a plain number ("12", "12.5") gets "px" appended; any
// other text is kept as it is; blank gives "".
std::string NormalizeCSSValue(std::string_view value);

// The leading number ("20" of "20px", "1.5" of "1.5rem") of the trimmed
// text; "" when it does not begin with a digit.
std::string CSSValueToNumber(std::string_view value);

// Applies the site form's position fields to widget settings (nothing for
// null): position "left" for the side "left" (any case, trimmed), else
// "right"; position_right/left/bottom take their normalised field when it
// is not blank; position_panel_bottom always takes its normalised field.
void ApplyWidgetPositionForm(nlohmann::json* settings, std::string_view side, std::string_view right,
                             std::string_view left, std::string_view bottom, std::string_view panel_bottom);

// Position settings of the embed snippet: "side" ("left" or "right"), "left"
// or "right" (the one of the side), "bottom", and "panelBottom" when set.
using WidgetPositionSettings = std::map<std::string, std::string>;

// The position settings of parsed widget settings (null or not an object:
// the defaults). A stored JSON null reads as "<nil>", which the snippet
// leaves out.
WidgetPositionSettings WidgetPositionSettingsFrom(const nlohmann::json* settings);
// As above for a stored widget_config text (blank or invalid: defaults).
WidgetPositionSettings WidgetPositionSettingsFromJSON(std::string_view widget_config);

// `text` as a double-quoted JavaScript string literal that is safe inside
// an HTML script element: backslash, quote, control characters, "<", ">",
// "&", U+2028 and U+2029 are written as escapes.
std::string JSStringLiteral(std::string_view text);

// The lines of the snippet's position object, each indented by two blanks
// and joined by ",\n": side (left only), left or right, bottom,
// panelBottom; each value as a JavaScript string literal. Values that are
// empty or "<nil>" are left out.
std::string FormatEmbedPositionBlock(const WidgetPositionSettings& settings);

// base (trimmed, trailing "/" removed) + "/widget/" + key + ".js".
std::string SiteWidgetLoaderURL(std::string_view base_url, std::string_view site_key);

// The HTML snippet that sets the widget's position on QuendalSettings,
// defines a stand-in Quendal whose setUser queues its argument in
// Quendal.q until the widget replaces it, and loads the site's loader
// script (SiteWidgetLoaderURL) through the script loader (script_loader.h)
// within kEmbedLoaderTimeoutMs.
std::string BuildSiteEmbedCode(std::string_view base_url, std::string_view site_key, std::string_view widget_config);

}  // namespace quendal
