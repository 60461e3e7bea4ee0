/*
 * Works out which language a request gets, keeps it bound to the thread while the request is
 * served, and stores it in a cookie. A resolver returns a code, a ScopedRequestLocale built from
 * such a code publishes it through a thread-local pointer, and CurrentLocale reads that pointer
 * back for the translation functions. Page requests and widget visitors have separate resolvers;
 * both end in the fallback language when nothing else fits.
 */
#include "infra/i18n/request_locale.h"

#include "config/config.h"
#include "infra/brand.h"
#include "infra/i18n/catalogue.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

// The language bound to this thread by the innermost ScopedRequestLocale.
thread_local const std::string* t_bound_locale = nullptr;

bool StartsWithAdmin(std::string_view path) { return path.substr(0, 6) == "/admin"; }

// The first value of a query key, normalised, when that language is loaded.
std::string QueryLocale(const http::Request& r) {
  // An ov_locale value that is not loaded normalises to an empty text, so it does not hide a
  // usable lang value.
  std::string code = NormalizeLoadedLocale(r.QueryValue("ov_locale"));
  if (code.empty()) code = NormalizeLoadedLocale(r.QueryValue("lang"));
  return code;
}

}  // namespace

ScopedRequestLocale::ScopedRequestLocale(std::string_view code)
    : code_(NormalizeLoadedLocale(code)), previous_(t_bound_locale) {
  if (code_.empty()) code_ = FallbackLocale();
  // The thread now points into this object, so code_ has to be final by this line, and nested
  // scopes must end in the reverse order of their creation.
  t_bound_locale = &code_;
}

ScopedRequestLocale::~ScopedRequestLocale() { t_bound_locale = previous_; }

std::string CurrentLocale() {
  if (t_bound_locale != nullptr) return *t_bound_locale;
  return FallbackLocale();
}

bool IsLanguageSwitchAllowed() {
  const ConfigPtr config = GetConfig();
  return config && config->language.enable_switch;
}

std::string SiteDefaultLocale() {
  const std::string configured = LanguageDefault();
  if (!configured.empty()) {
    if (std::string loaded = NormalizeLoadedLocale(configured); !loaded.empty()) return loaded;
    const std::string normalized = NormalizeLocale(configured);
    // A language can have files on disk without being loaded, so this answer may be a code with no
    // catalogue in memory; ResolveLocale checks for that before using it.
    if (!normalized.empty() && LocaleDirHasJSON(normalized)) return normalized;
  }
  if (std::string build = NormalizeLocale(GetDefaultLocale()); !build.empty()) return build;
  return FallbackLocale();
}

std::string ResolveLocale(const http::Request& r) {
  const LocaleStatePtr state = CurrentLocaleState();
  // With one language loaded there is nothing to choose, so the switch setting, the query and the
  // cookie are not read.
  if (state->LoadedCount() == 1) return state->catalogues->flat.begin()->first;

  if (IsLanguageSwitchAllowed()) {
    if (std::string code = QueryLocale(r); !code.empty()) return code;
    const std::optional<std::string> cookie = r.CookieValue(LocaleCookieName(r));
    if (cookie) {
      if (std::string code = NormalizeLoadedLocale(*cookie); !code.empty()) return code;
    }
  }
  const std::string site_default = SiteDefaultLocale();
  if (state->Flat(site_default) != nullptr) return site_default;
  return state->fallback;
}

std::string ResolveVisitorLocale(const http::Request& r, std::string_view hint) {
  const std::string h = LowerTrimmedCode(hint);
  // A recognised hint wins outright, without asking whether that language is loaded.
  if (h == "en" || h == "en-us" || h == "en_us") return "en";
  if (h == "zh" || h == "zh-cn" || h == "zh_cn" || h == "zh-hans") return "zh-cn";

  const std::string header = r.Header("Accept-Language");
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // Weights are cut off and not compared, so the order in the header decides:
    // "fr,zh-tw;q=0.2,en;q=0.9" passes over fr and gives zh-cn when that is loaded, else en when
    // that is loaded.
    item = item.substr(0, item.find(';'));
    const std::string lang = LowerTrimmedCode(item);
    if (lang.rfind("zh", 0) == 0 && LocaleAvailable("zh-cn")) return "zh-cn";
    if (lang.rfind("en", 0) == 0 && LocaleAvailable("en")) return "en";
  }
  return FallbackLocale();
}

std::string LocaleCookieName(const http::Request& r) {
  return std::string(StartsWithAdmin(r.path) ? kAdminLocaleCookie : kLocaleCookie);
}

void SetLocaleCookieNamed(http::Response& w, std::string_view name, std::string_view code) {
  std::string value = NormalizeLocale(code);
  if (value.empty()) value = FallbackLocale();
  w.SetCookie(http::LaxCookie(text::IsBlank(name) ? kLocaleCookie : name, value, kLocaleCookieMaxAge, false, false));
}

void SetLocaleCookieForRequest(http::Response& w, const http::Request& r, std::string_view code) {
  SetLocaleCookieNamed(w, LocaleCookieName(r), code);
}

void EnsureLocaleCookie(http::Response& w, const http::Request& r, std::string_view code) {
  const std::string wanted = NormalizeLoadedLocale(code);
  if (wanted.empty()) return;
  const std::string name = LocaleCookieName(r);
  const std::optional<std::string> cookie = r.CookieValue(name);
  // Both sides are compared in normalised form, so another spelling of the same language is left
  // alone, while a cookie naming an unloaded language gives an empty text and is replaced.
  if (cookie && NormalizeLoadedLocale(*cookie) == wanted) return;
  SetLocaleCookieNamed(w, name, wanted);
}

}  // namespace quendal
