/*
 * Creates site credentials and carries the widget's position lengths from the owner's form,
 * through the widget settings JSON, to the JavaScript pasted into a page. On the way in,
 * ApplyWidgetPositionForm normalises each length and writes it into the settings. On the way out,
 * WidgetPositionSettingsFrom reads the settings back and fills gaps with defaults, and
 * FormatEmbedPositionBlock quotes the result for BuildSiteEmbedCode. The marker "<nil>" links the
 * two ends: PlainValue produces it for a stored null and IsSet drops it. Nothing here keeps state
 * between calls.
 */
#include "services/sites/site_keys.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "platform/text/unicode_space.h"
#include "platform/http/url.h"
#include "services/common/random_token.h"
#include "services/common/utf8_runes.h"
#include "services/sites/script_loader.h"
#include "services/sites/widget_config.h"

namespace quendal {
namespace {

constexpr std::string_view kSiteKeyPrefix = "sk_quendal_";
constexpr std::string_view kDefaultLength = "20px";
constexpr std::string_view kNilText = "<nil>";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the leading "digits[.digits]" of `s` (0 when it does not begin
// with a digit).
std::size_t LeadingNumberLength(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return 0;
  // The dot counts only when a digit follows it, so "1.5rem" gives 3, "12." gives 2 and "-5px"
  // gives 0. The bound on i + 1 is tested first, which keeps both index reads inside the view.
  if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i;
}

// A settings value in its plain text form; a stored null is "<nil>", a
// missing key "".
std::string PlainValue(const nlohmann::json& settings, std::string_view key) {
  const auto it = settings.find(std::string(key));
  if (it == settings.end()) return "";
  if (it->is_null()) return std::string(kNilText);
  return WidgetValueText(*it);
}

// A true result also means that the key exists, which FormatEmbedPositionBlock relies on when it
// calls at() without a check of its own.
bool IsSet(const WidgetPositionSettings& s, const std::string& key) {
  const auto it = s.find(key);
  return it != s.end() && !it->second.empty() && it->second != kNilText;
}

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

}  // namespace

std::string GenerateSiteKey() { return std::string(kSiteKeyPrefix) + RandomHexOrAbort(12, "sites", "a site key"); }

std::string GenerateSiteSecret() { return RandomHexOrAbort(16, "sites", "a site key"); }

std::string NormalizeCSSValue(std::string_view value) {
  const std::string_view v = text::TrimSpace(value);
  if (v.empty()) return "";
  // The unit is added only when the number covers the whole text: "12" matches 2 of 2 characters
  // and becomes "12px", while "12px" matches 2 of 4 and stays. Normalising a value twice therefore
  // changes nothing.
  if (LeadingNumberLength(v) == v.size()) return std::string(v) + "px";
  return std::string(v);
}

std::string CSSValueToNumber(std::string_view value) {
  const std::string_view v = text::TrimSpace(value);
  return std::string(v.substr(0, LeadingNumberLength(v)));
}

void ApplyWidgetPositionForm(nlohmann::json* settings, std::string_view side, std::string_view right,
                             std::string_view left, std::string_view bottom, std::string_view panel_bottom) {
  if (settings == nullptr) return;
  if (!settings->is_object()) *settings = nlohmann::json::object();
  std::string s(text::TrimSpace(side));
  // std::tolower is defined only for unsigned char values and EOF, so the cast is needed for bytes
  // above 0x7f where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  (*settings)["position"] = s == "left" ? "left" : "right";
  const std::pair<const char*, std::string_view> lengths[] = {
      {"position_right", right}, {"position_left", left}, {"position_bottom", bottom}};
  for (const auto& [key, field] : lengths) {
    const std::string normalised = NormalizeCSSValue(field);
    // A blank field keeps the length already stored. The panel length below is written even when
    // blank, which clears the stored one.
    if (!normalised.empty()) (*settings)[key] = normalised;
  }
  (*settings)["position_panel_bottom"] = NormalizeCSSValue(panel_bottom);
}

WidgetPositionSettings WidgetPositionSettingsFrom(const nlohmann::json* settings) {
  const nlohmann::json& map = settings != nullptr && settings->is_object() ? *settings : WidgetConfigDefaults();
  WidgetPositionSettings out;
  std::string position(text::TrimSpace(PlainValue(map, "position")));
  for (char& c : position) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool left = position == "left";
  out["side"] = left ? "left" : "right";
  auto length_or_default = [&](std::string_view key) {
    // A missing key reads as "" and ends as "20px". A stored null reads as "<nil>", passes
    // NormalizeCSSValue unchanged and so gets no default.
    std::string v = NormalizeCSSValue(PlainValue(map, key));
    return v.empty() ? std::string(kDefaultLength) : v;
  };
  out["bottom"] = length_or_default("position_bottom");
  if (left) {
    out["left"] = length_or_default("position_left");
  } else {
    out["right"] = length_or_default("position_right");
  }
  // There is no default here: a blank panel length leaves the key out of the map, and the snippet
  // then has no panelBottom line.
  if (std::string panel = NormalizeCSSValue(PlainValue(map, "position_panel_bottom")); !panel.empty()) {
    out["panelBottom"] = std::move(panel);
  }
  return out;
}

WidgetPositionSettings WidgetPositionSettingsFromJSON(std::string_view widget_config) {
  const nlohmann::json settings = WidgetConfigJSON(widget_config);
  return WidgetPositionSettingsFrom(&settings);
}

std::string JSStringLiteral(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // The width decides how far the loop advances, so a multi-byte character is handled whole and
    // its bytes never reach the switch one by one.
    const std::size_t width = text::RuneWidthAt(text, i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (width == 1) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          // The HTML parser ends a script element at "</script>" even inside a JavaScript string,
          // so the angle brackets must not appear literally.
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c >= 0x80) {
            out += "\\ufffd";  // a byte that is no UTF-8 character
          } else if (c < 0x20 || c == 0x7f) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else {
      const std::string_view rune = text.substr(i, width);
      // Before ES2019 these two characters ended the line inside a JavaScript string literal,
      // which made the script a syntax error.
      if (rune == "\xE2\x80\xA8") {
        out += "\\u2028";
      } else if (rune == "\xE2\x80\xA9") {
        out += "\\u2029";
      } else {
        out.append(rune);
      }
    }
    i += width;
  }
  out += "\"";
  return out;
}

std::string FormatEmbedPositionBlock(const WidgetPositionSettings& settings) {
  std::vector<std::string> lines;
  const auto side = settings.find("side");
  const bool left = side != settings.end() && side->second == "left";
  if (left) lines.push_back("  side: " + JSStringLiteral("left"));
  if (left && IsSet(settings, "left")) lines.push_back("  left: " + JSStringLiteral(settings.at("left")));
  if (!left && IsSet(settings, "right")) lines.push_back("  right: " + JSStringLiteral(settings.at("right")));
  if (IsSet(settings, "bottom")) lines.push_back("  bottom: " + JSStringLiteral(settings.at("bottom")));
  if (IsSet(settings, "panelBottom")) {
    lines.push_back("  panelBottom: " + JSStringLiteral(settings.at("panelBottom")));
  }
  std::string block;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator goes before every line but the first, so the object has no trailing comma and
    // an empty map gives an empty block.
    if (i > 0) block += ",\n";
    block += lines[i];
  }
  return block;
}

std::string SiteWidgetLoaderURL(std::string_view base_url, std::string_view site_key) {
  return http::TrimBaseURL(base_url) + "/widget/" + std::string(site_key) + ".js";
}

std::string BuildSiteEmbedCode(std::string_view base_url, std::string_view site_key, std::string_view widget_config) {
  // The position is assigned before the loader function runs, so it is already on the page when
  // the widget script arrives.
  const std::string block = FormatEmbedPositionBlock(WidgetPositionSettingsFromJSON(widget_config));
  const std::string loader = "(function(w,d){" + ScriptLoaderFunctionJS() +
                             ScriptLoaderCallJS(SiteWidgetLoaderURL(base_url, site_key), kEmbedLoaderTimeoutMs) +
                             "})(window,document)";
  // Until the widget has loaded, Quendal is a stub that keeps the page's
  // setUser calls in Quendal.q; the widget takes them over when it starts.
  return "<!-- Quendal Widget Code start -->\n<script>\nwindow.QuendalSettings = window.QuendalSettings || {};\n"
         "window.Quendal = window.Quendal || { q: [], setUser: function (u) { this.q.push(u); } };\n"
         "window.QuendalSettings.position = {\n" +
         block + "\n};\n" + loader + "\n</script>\n<!-- Quendal Widget Code end -->";
}

}  // namespace quendal
