#include "services/visitors/geo_label.h"

#include <vector>

#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

constexpr std::string_view kSeparator = " · ";

// The label of the LOCAL and PRIVATE codes (any case, blanks around) in
// English or Chinese; "" for every other code.
std::string_view SpecialLabel(std::string_view country_code, bool english) {
  const std::string code = text::AsciiLower(text::TrimSpace(country_code));
  if (code == "local") return english ? "Local" : "本地";
  if (code == "private") return english ? "Private network" : "内网";
  return {};
}

bool PreferEnglish(std::string_view language) {
  std::string code = text::AsciiLower(text::TrimSpace(language));
  for (char& c : code) {
    if (c == '_') c = '-';
  }
  return code == "en" || code.starts_with("en-");
}

bool SameEnglishName(std::string_view a, std::string_view b) {
  return text::EqualFoldAscii(text::TrimSpace(a), text::TrimSpace(b));
}

std::string Join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += kSeparator;
    out += part;
  }
  return out;
}

std::string ChineseLabel(std::string_view country, std::string_view region, std::string_view city,
                         std::string_view code) {
  if (const std::string_view special = SpecialLabel(code, false); !special.empty()) return std::string(special);
  std::vector<std::string_view> parts;
  if (!country.empty()) parts.push_back(country);
  if (!region.empty() && region != country) parts.push_back(region);
  if (!city.empty() && city != region) parts.push_back(city);
  return Join(parts);
}

std::string EnglishLabel(std::string_view country, std::string_view region, std::string_view city,
                         std::string_view code) {
  if (const std::string_view special = SpecialLabel(code, true); !special.empty()) return std::string(special);
  const auto clean = [](std::string_view name) {
    name = text::TrimSpace(name);
    return name == "0" ? std::string_view() : name;
  };
  const std::string_view c = clean(country), r = clean(region), t = clean(city);
  std::vector<std::string_view> parts;
  if (!c.empty()) parts.push_back(c);
  if (!r.empty() && !SameEnglishName(r, c)) parts.push_back(r);
  if (!t.empty() && !SameEnglishName(t, r) && !SameEnglishName(t, c)) parts.push_back(t);
  return Join(parts);
}

}  // namespace

std::string FormatGeoLabelLang(std::string_view language, std::string_view country, std::string_view region,
                               std::string_view city, std::string_view /*isp*/, std::string_view country_code) {
  if (PreferEnglish(language)) return EnglishLabel(country, region, city, country_code);
  return ChineseLabel(country, region, city, country_code);
}

std::string FormatGeoShortLang(std::string_view language, std::string_view country, std::string_view region,
                               std::string_view city, std::string_view /*isp*/, std::string_view country_code) {
  if (PreferEnglish(language)) {
    const std::string label = EnglishLabel(country, region, city, country_code);
    const std::size_t last = label.rfind(kSeparator);
    return last == std::string::npos ? label : label.substr(last + kSeparator.size());
  }
  if (const std::string_view special = SpecialLabel(country_code, false); !special.empty()) return std::string(special);
  if (!city.empty()) return std::string(city);
  if (!region.empty()) return std::string(region);
  return std::string(country);
}

}  // namespace quendal
