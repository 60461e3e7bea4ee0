/*
 * Brings the logo keys of the app section into normal form, replacing bad values with a default or
 * an empty string and reporting nothing to the caller. NormalizeAppLogoFields drives it: it asks
 * whether the user logo has keys of its own, then runs the single-key functions over the public
 * group and, if so, over the user group. The image address and brand text rules come last, as they
 * need the types already reduced to "image" or "text".
 */
#include "config/logo_fields.h"
#include "platform/text/ascii_text.h"

#include "config/product_code.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsAsciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "#rgb" or "#rrggbb" normalised, or empty when `value` is not one.
std::string ParseHexColor(std::string_view trimmed) {
  std::string c(trimmed);
  // A missing "#" is added first, so the digit count and the position of each digit are the same
  // for both spellings.
  if (c.empty() || c.front() != '#') c.insert(c.begin(), '#');
  const size_t digits = c.size() - 1;
  if (digits != 3 && digits != 6) return std::string();
  for (size_t i = 1; i < c.size(); ++i) {
    if (!IsHexDigit(c[i])) return std::string();
  }
  // Each short digit is doubled, "#1aF" becoming "#11aaFF" and then "#11aaff".
  if (digits == 3) c = std::string{'#', c[1], c[1], c[2], c[2], c[3], c[3]};
  return text::AsciiLower(c);
}

bool EndsWithImageExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = text::AsciiLower(name.substr(dot));
  return ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp";
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string NormalizeLogoIcon(std::string_view value) {
  const std::string lower = text::AsciiLower(text::TrimSpace(value));
  // The last word separated by blanks.
  size_t end = lower.size();
  while (end > 0 && IsAsciiBlank(lower[end - 1])) --end;
  // A class list is cut to its last word: "bx bxs-home" leaves "bxs-home".
  size_t begin = end;
  while (begin > 0 && !IsAsciiBlank(lower[begin - 1])) --begin;
  const std::string word = lower.substr(begin, end - begin);

  // ^bx[sl]?-[a-z0-9-]+$
  size_t i = 0;
  if (!StartsWith(word, "bx")) return std::string();
  i = 2;
  // The "s" or "l" is optional but the hyphen is not: "bxsmile" gets past its "s" and is refused
  // at "m".
  if (i < word.size() && (word[i] == 's' || word[i] == 'l')) ++i;
  if (i >= word.size() || word[i] != '-') return std::string();
  ++i;
  if (i >= word.size()) return std::string();
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::string();
  }
  return word;
}

std::string NormalizeLogoIconColor(std::string_view value) {
  const std::string_view trimmed = text::TrimSpace(value);
  if (trimmed.empty()) return kDefaultLogoIconColor;
  std::string color = ParseHexColor(trimmed);
  return color.empty() ? std::string(kDefaultLogoIconColor) : color;
}

std::string NormalizeLogoTextColor(std::string_view value) {
  const std::string_view trimmed = text::TrimSpace(value);
  if (trimmed.empty() || text::AsciiLower(trimmed) == "auto") return std::string();
  return ParseHexColor(trimmed);
}

std::string NormalizeLogoIconShape(std::string_view value) {
  return text::AsciiLower(text::TrimSpace(value)) == "circle" ? "circle" : "square";
}

std::string NormalizeLogoImageURL(std::string_view value) {
  std::string url(text::TrimSpace(value));
  // The limit counts bytes of the trimmed text, before a scheme is added below.
  if (url.empty() || url.size() > 512) return std::string();
  if (url.find_first_of(" \t\r\n") != std::string::npos || url.find("..") != std::string::npos) {
    return std::string();
  }
  static constexpr std::string_view kCachePrefix = "/cache/logo/";
  if (StartsWith(url, kCachePrefix)) {
    const std::string_view rest = std::string_view(url).substr(kCachePrefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::string();
    // Uploaded files must sit directly in the folder and carry one of these two base names,
    // whichever logo the address is for.
    if (!StartsWith(rest, "site_logo.") && !StartsWith(rest, "user_logo.")) return std::string();
    if (!EndsWithImageExt(rest)) return std::string();
    return url;
  }
  if (StartsWith(url, "//")) url = "https:" + url;
  // The lower-case copy serves only the scheme test; the address is returned with its own case,
  // which can matter in a path.
  const std::string lower = text::AsciiLower(url);
  if (StartsWith(lower, "https://") || StartsWith(lower, "http://")) return url;
  return std::string();
}

// With 28, 16 and 48 as the last three arguments, 0 gives 28, 5 gives 16 and 100 gives 48. The
// fallback itself is not clamped.
int64_t ClampLogoSize(int64_t value, int64_t fallback, int64_t lo, int64_t hi) {
  if (value <= 0) return fallback;
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

bool UserLogoConfigured(const AppConfig& app) {
  for (const std::string* key : {&app.user_logo_type, &app.user_logo, &app.user_logo_icon, &app.user_logo_icon_color,
                                 &app.user_logo_icon_shape, &app.user_logo_text_color}) {
    if (!text::IsBlank(*key)) return true;
  }
  return app.user_logo_icon_size > 0 || app.user_logo_font_size > 0;
}

void NormalizeAppLogoFields(AppConfig& app) {
  // Asked before the keys are rewritten, since normalize_group fills in a type, colour, shape and
  // sizes that would make the answer true. An unset user group is left alone, so it still counts
  // as unset on the next call.
  const bool user_configured = UserLogoConfigured(app);

  auto normalize_group = [](std::string& type, std::string& logo, std::string& icon, std::string& icon_color,
                            std::string& shape, int64_t& icon_size, int64_t& font_size, std::string& text_color) {
    // The match is case-sensitive after trimming: "Image" becomes "text".
    type = text::TrimSpace(type) == "image" ? "image" : "text";
    logo = std::string(text::TrimSpace(logo));
    icon = NormalizeLogoIcon(icon);
    icon_color = NormalizeLogoIconColor(icon_color);
    shape = NormalizeLogoIconShape(shape);
    icon_size = ClampLogoSize(icon_size, 28, 16, 48);
    font_size = ClampLogoSize(font_size, 16, 12, 36);
    text_color = NormalizeLogoTextColor(text_color);
  };

  normalize_group(app.logo_type, app.logo, app.logo_icon, app.logo_icon_color, app.logo_icon_shape,
                  app.logo_icon_size, app.logo_font_size, app.logo_text_color);
  if (user_configured) {
    normalize_group(app.user_logo_type, app.user_logo, app.user_logo_icon, app.user_logo_icon_color,
                    app.user_logo_icon_shape, app.user_logo_icon_size, app.user_logo_font_size,
                    app.user_logo_text_color);
  }

  if (app.logo_type == "image") {
    app.logo = NormalizeLogoImageURL(app.logo);
    if (app.logo.empty()) app.logo_type = "text";
  } else if (app.logo.empty()) {
    app.logo = BrandLogoText();
  }

  // The user logo gets no brand text: a blank one stays blank.
  if (user_configured && app.user_logo_type == "image") {
    app.user_logo = NormalizeLogoImageURL(app.user_logo);
    if (app.user_logo.empty()) app.user_logo_type = "text";
  }
}

}  // namespace quendal
