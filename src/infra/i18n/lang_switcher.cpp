/*
 * Builds the language menu of a page and the links that switch language while staying on the same
 * page. BuildLangSwitcher lists the packs on disk and asks BuildLangSwitchURL for a link per pack;
 * that function filters the request's query, adds the chosen code and encodes the result in a
 * fixed order. Codes pass through NormalizeLocale first, so links, options and the active mark are
 * compared in the same form.
 */
#include "infra/i18n/lang_switcher.h"

#include <algorithm>
#include <array>

#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"
#include "infra/i18n/request_locale.h"
#include "platform/http/url.h"

namespace quendal {
namespace {

// Keys that a switch link never carries over: one-shot notices of the page
// it was made on, and the switch keys themselves.
constexpr std::array<std::string_view, 12> kDroppedKeys = {
    "ok", "err", "n", "skip", "id", "login", "flash", "oauth_link", "oauth_err", "msg", "ov_locale", "lang"};

// The match is exact and case-sensitive: "lang" is dropped, "Lang" is kept.
bool IsDropped(std::string_view key) {
  return std::find(kDroppedKeys.begin(), kDroppedKeys.end(), key) != kDroppedKeys.end();
}

}  // namespace

std::string EncodeQuerySorted(const http::Values& values) {
  std::vector<const http::Values::Pair*> pairs;
  pairs.reserve(values.All().size());
  for (const auto& pair : values.All()) pairs.push_back(&pair);
  // The sort must be stable so that repeated keys keep their value order: b=2, a=1, b=1 becomes
  // a=1&b=2&b=1.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* pair : pairs) {
    if (!out.empty()) out.push_back('&');
    out += http::QueryEscape(pair->first);
    out.push_back('=');
    out += http::QueryEscape(pair->second);
  }
  return out;
}

std::string KeepOnSite(std::string_view address) {
  std::size_t lead = 0;
  while (lead < address.size() && (address[lead] == '/' || address[lead] == '\\')) ++lead;
  // Browsers take an address starting with "//" as naming another host, so the whole leading run
  // is replaced by one slash: "//a/b" becomes "/a/b".
  std::string out = "/";
  out.append(address.substr(lead));
  return out;
}

std::string BuildLangSwitchURL(const http::Request* r, std::string_view code) {
  std::string target = NormalizeLocale(code);
  if (target.empty()) target = SiteDefaultLocale();
  if (r == nullptr) return "/?ov_locale=" + http::QueryEscape(target);

  http::Values kept;
  for (const auto& [key, value] : r->Query().All()) {
    if (!IsDropped(key)) kept.Add(key, value);
  }
  // Added after the filter has removed any earlier ov_locale, so the link holds exactly one.
  kept.Add("ov_locale", target);
  return KeepOnSite(http::PathEscape(r->path)) + "?" + EncodeQuerySorted(kept);
}

LangSwitcher BuildLangSwitcher(const http::Request* r, std::string_view current) {
  LangSwitcher switcher;
  if (!IsLanguageSwitchAllowed()) return switcher;
  const std::vector<std::string> codes = SupportedLocales();
  if (codes.size() < 2) return switcher;

  switcher.cookie_name = r != nullptr ? LocaleCookieName(*r) : std::string(kLocaleCookie);
  switcher.current = NormalizeLocale(current);
  if (switcher.current.empty()) switcher.current = SiteDefaultLocale();

  for (const std::string& code : codes) {
    const std::string folder = NormalizeLocale(code);
    // A pack can leave the disk after it was listed and then no longer normalise, which is why the
    // options are counted again below.
    if (folder.empty()) continue;
    switcher.options.push_back(LangSwitcherOption{folder, LanguagePackNativeName(code), LangPackFlagIconURL(code),
                                                  BuildLangSwitchURL(r, code), folder == switcher.current});
  }
  if (switcher.options.size() < 2) {
    switcher.options.clear();
    return switcher;
  }
  switcher.show = true;
  switcher.current_label = LanguagePackNativeName(switcher.current);
  switcher.current_flag_icon_url = LangPackFlagIconURL(switcher.current);
  return switcher;
}

}  // namespace quendal
