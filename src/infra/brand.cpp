/*
 * Turns the texts fixed at build time into the names, addresses and attribution lines shown for
 * the current brand. BuildOptionTexts gathers the macros, the Brand constructor passes them
 * through NormalizeBrandDefaults, and the getters trim what is stored and fall back to the
 * constants of the brand the product code selects. The namespace-level getters forward to
 * CurrentBrand, one shared object that stays unchanged once built. AppendUTMSource makes the
 * tagged links, and SetOfficialBrand passes code and address on to the update hub.
 */
#include "infra/brand.h"
#include "infra/official_hub.h"
#include "platform/text/ascii_text.h"

#include <optional>

#include "config/build_product_code.h"
#include "config/product_code.h"
#include "config/url_parts.h"
#include "infra/i18n/lang_switcher.h"
#include "platform/http/url.h"
#include "platform/text/unicode_space.h"

// Build texts; each may be set by a build option of the same name.
#ifndef QUENDAL_PRODUCT_NAME
#define QUENDAL_PRODUCT_NAME "Quendal"
#endif
#ifndef QUENDAL_BRAND_NAME
#define QUENDAL_BRAND_NAME "Brenholt"
#endif
#ifndef QUENDAL_BRAND_TEAM
// Not among the stock team texts of NormalizeBrandDefaults; GetBrandTeam maps this value for both
// brands instead.
#define QUENDAL_BRAND_TEAM "Brenholt"
#endif
#ifndef QUENDAL_BRAND_URL
// Must stay equal to kBrenholtWebURL: NormalizeBrandDefaults recognises the untouched default by
// that constant, and a norvix build would otherwise keep this address.
#define QUENDAL_BRAND_URL "https://www.brenholt.com"
#endif
#ifndef QUENDAL_BRAND_HOST
// Tied to kBrenholtWebDomain in the same way as the address above.
#define QUENDAL_BRAND_HOST "www.brenholt.com"
#endif
#ifndef QUENDAL_DEFAULT_LOCALE
#define QUENDAL_DEFAULT_LOCALE "en"
#endif

namespace quendal {
namespace {

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Trims and lowers first, so " NORVIX " counts as norvix; a code that does not match selects the
// first brand.
bool CodeIsNorvix(std::string_view code) { return text::AsciiLower(text::TrimSpace(code)) == "norvix"; }

}  // namespace

std::string AppVersion() { return std::string(kAppVersion); }
std::string AppReleaseTime() { return std::string(kAppReleaseTime); }

BrandBuildTexts BuildOptionTexts() {
  // Filled by position, so the order must follow the fields of BrandBuildTexts; all are strings,
  // and the compiler would accept two swapped ones.
  return BrandBuildTexts{
      QUENDAL_PRODUCT_CODE, QUENDAL_PRODUCT_NAME, QUENDAL_BRAND_NAME,    QUENDAL_BRAND_TEAM,
      QUENDAL_BRAND_URL,    QUENDAL_BRAND_HOST,   QUENDAL_DEFAULT_LOCALE,
  };
}

BrandBuildTexts NormalizeBrandDefaults(BrandBuildTexts t) {
  if (!CodeIsNorvix(t.product_code)) return t;
  // Replaces a value only on an exact match, untrimmed. A name of blanks alone passes through here
  // and is caught later by the getter's own fallback.
  auto replace = [](std::string& value, std::initializer_list<std::string_view> stock, std::string_view by) {
    for (std::string_view s : stock) {
      if (value == s) {
        value = std::string(by);
        return;
      }
    }
  };
  replace(t.product_name, {"", "Quendal", "Norvix", "norvix"}, "Ostrel客服系统");
  replace(t.brand_name, {"", "Brenholt"}, "Dravent");
  replace(t.brand_team, {"", "Brenholt Team"}, "Dravent");
  replace(t.brand_url, {"", kBrenholtWebURL}, kDraventWebURL);
  replace(t.brand_host, {"", kBrenholtWebDomain}, kDraventWebDomain);
  // An "en" set on purpose looks the same as the default, so a norvix build turns it into "zh-cn"
  // too.
  replace(t.default_locale, {"", "en"}, "zh-cn");
  return t;
}

Brand::Brand(BrandBuildTexts texts) : texts_(NormalizeBrandDefaults(std::move(texts))) {}

bool Brand::IsNorvix() const { return CodeIsNorvix(texts_.product_code); }

// Folds the free-form build code into two values, so a code such as "abc" is reported as
// "quendal".
std::string Brand::GetProductCode() const { return IsNorvix() ? "norvix" : "quendal"; }

std::string Brand::GetProductName() const {
  std::string name = Trimmed(texts_.product_name);
  if (!name.empty()) return name;
  return IsNorvix() ? "Ostrel客服系统" : "Quendal";
}

std::string Brand::GetProductDisplayName() const {
  if (!IsNorvix()) return GetProductName();
  // In a norvix build with stock texts this gives "Ostrel客服系统(norvix)".
  return GetProductName() + "(" + GetProductCode() + ")";
}

std::string Brand::GetBrandName() const {
  std::string name = Trimmed(texts_.brand_name);
  if (!name.empty()) return name;
  return IsNorvix() ? "Dravent" : "Brenholt";
}

std::string Brand::GetBrandTeam() const {
  std::string team = Trimmed(texts_.brand_team);
  if (IsNorvix()) {
    // Catches the first brand's team texts that the swap left in place, such as the build default
    // "Brenholt" or one with blanks around it.
    if (team.empty() || team == "Brenholt" || team == "Brenholt Team") return "Dravent";
    return team;
  }
  // The bare maker's name is widened to the team text, so the build default "Brenholt" reads
  // "Brenholt Team".
  if (team.empty() || team == "Brenholt") return "Brenholt Team";
  return team;
}

std::string Brand::GetBrandURL() const {
  std::string url = http::TrimBaseURL(texts_.brand_url);
  if (!url.empty()) return url;
  return std::string(IsNorvix() ? kDraventWebURL : kBrenholtWebURL);
}

std::string Brand::GetOfficialLinkURL() const { return AppendUTMSource(GetBrandURL(), GetProductCode()); }

std::string Brand::GetProductDetailURL() const {
  const std::string code = GetProductCode();
  const std::string url = http::TrimBaseURL(GetBrandURL());
  if (code.empty() || url.empty()) return std::string();
  // The id goes in first and AppendUTMSource then re-encodes the query in sorted order, so a
  // quendal build ends in "/product-detail?id=quendal&utm_source=quendal".
  return AppendUTMSource(url + "/product-detail?id=" + http::QueryEscape(code), code);
}

std::string Brand::GetBrandHost() const {
  std::string host = Trimmed(texts_.brand_host);
  if (!host.empty()) return host;
  std::string url = GetBrandURL();
  if (url.size() >= 8 && url.compare(0, 8, "https://") == 0) url.erase(0, 8);
  if (url.size() >= 7 && url.compare(0, 7, "http://") == 0) url.erase(0, 7);
  const size_t slash = url.find('/');
  if (slash != std::string::npos) url.resize(slash);
  if (!url.empty()) return url;
  return std::string(kBrenholtWebDomain);
}

std::string Brand::GetDefaultLocale() const {
  std::string locale = text::AsciiLower(text::TrimSpace(texts_.default_locale));
  if (!locale.empty()) return locale;
  return IsNorvix() ? "zh-cn" : "en";
}

std::string Brand::GetGeneratorMeta() const { return GetProductName() + " (" + GetBrandHost() + ")"; }

std::string Brand::GetCopyrightMeta() const {
  // With the default texts: "Quendal (quendal) v3.54.0 build 20261118, © Brenholt Team".
  return GetProductName() + " (" + GetProductCode() + ") v" + AppVersion() + " build " + AppReleaseTime() +
         ", © " + GetBrandTeam();
}

std::string Brand::IMConfigGuideURL() const {
  return std::string(GetProductCode() == "norvix" ? kDraventGuideURL : kBrenholtGuideURL);
}

std::string Brand::IMConfigGuideLabel() const { return GetProductCode() == "norvix" ? "配置教程" : "Setup guide"; }

const Brand& CurrentBrand() {
  // Built on the first call; C++ makes this initialisation thread-safe, and the returned reference
  // stays valid until static objects are destroyed at exit.
  static const Brand brand(BuildOptionTexts());
  return brand;
}

std::string AppendUTMSource(std::string_view address, std::string_view source) {
  const std::string addr = Trimmed(address);
  const std::string src = text::AsciiLower(text::TrimSpace(source));
  if (addr.empty()) return std::string();
  // A blank source adds no key, and the address comes back only trimmed.
  if (src.empty()) return http::TrimBaseURL(addr);

  if (std::optional<UrlParts> url = ParseUrl(addr); url && !url->scheme.empty() && !url->host.empty()) {
    // Re-encode the query with utm_source replaced, keys in sorted order.
    const http::Values existing = http::ParseQuery(url->raw_query);
    http::Values query;
    for (const auto& [k, v] : existing.All()) {
      // Drops each earlier utm_source, so exactly one remains after the Add below; repeated values
      // of other keys are kept.
      if (k != "utm_source") query.Add(k, v);
    }
    query.Add("utm_source", src);
    url->raw_query = EncodeQuerySorted(query);
    url->force_query = false;
    if (url->raw_path.empty()) url->raw_path = "/";
    return FormatUrl(*url);
  }

  std::string out = http::TrimBaseURL(addr);
  // Plain-text path: "host/page" becomes "host/page/?utm_source=quendal", while an address already
  // holding a "?" gets "&utm_source=quendal".
  out += out.find('?') != std::string::npos ? "&" : "/?";
  out += "utm_source=" + http::QueryEscape(src);
  return out;
}

// Inside Brand the same names resolve to its members, so a Brand built from other texts answers
// from those and not from the current brand.
bool IsNorvix() { return CurrentBrand().IsNorvix(); }
std::string GetProductCode() { return CurrentBrand().GetProductCode(); }
std::string GetProductName() { return CurrentBrand().GetProductName(); }
std::string GetProductDisplayName() { return CurrentBrand().GetProductDisplayName(); }
std::string GetBrandName() { return CurrentBrand().GetBrandName(); }
std::string GetBrandTeam() { return CurrentBrand().GetBrandTeam(); }
std::string GetBrandURL() { return CurrentBrand().GetBrandURL(); }
std::string GetOfficialLinkURL() { return CurrentBrand().GetOfficialLinkURL(); }
std::string GetProductDetailURL() { return CurrentBrand().GetProductDetailURL(); }
std::string GetBrandHost() { return CurrentBrand().GetBrandHost(); }
std::string GetDefaultLocale() { return CurrentBrand().GetDefaultLocale(); }
std::string GetGeneratorMeta() { return CurrentBrand().GetGeneratorMeta(); }
std::string GetCopyrightMeta() { return CurrentBrand().GetCopyrightMeta(); }
std::string IMConfigGuideURL() { return CurrentBrand().IMConfigGuideURL(); }
std::string IMConfigGuideLabel() { return CurrentBrand().IMConfigGuideLabel(); }

void SetOfficialBrand(std::string_view product_code, std::string_view brand_url) {
  SetOfficialProductCode(product_code);
  // Reads the recorded code back instead of using the argument, because an empty argument keeps
  // the previous code; the record must therefore be made first.
  SetOfficialHubFor(OfficialProductCode(), brand_url);
}

}  // namespace quendal
