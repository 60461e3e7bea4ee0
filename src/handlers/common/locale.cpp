/*
 * Settles the language of each request before the router sees it, and lets a client switch it by
 * query or by API. The middleware resolves a language, lets a loaded one from the query override
 * it, updates the cookie, then binds the language while the inner handler runs. Both ways of
 * switching accept a code only when NormalizeLoadedLocale returns one.
 */
#include "handlers/common/locale.h"

#include <utility>

#include "config/config.h"
#include "handlers/common/reply.h"
#include "infra/i18n/lang_switcher.h"
#include "infra/i18n/locales.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "platform/http/url.h"

namespace quendal {
namespace {

// The loaded language the query asks for: ov_locale, else lang.
std::string WantedLocale(const http::Request& r) {
  // A code that is not loaded counts as absent, so an unknown ov_locale still lets lang decide.
  std::string code = NormalizeLoadedLocale(r.QueryValue("ov_locale"));
  if (code.empty()) code = NormalizeLoadedLocale(r.QueryValue("lang"));
  return code;
}

}  // namespace

std::string StripLocaleQueryURL(const http::Request& r) {
  const http::Values& query = r.Query();
  if (!query.Has("ov_locale") && !query.Has("lang")) return "";
  http::Values kept;
  // Other keys keep their repeated values: /docs?lang=de&tag=a&tag=b becomes /docs?tag=a&tag=b.
  for (const auto& [key, value] : query.All()) {
    if (key != "ov_locale" && key != "lang") kept.Add(key, value);
  }
  std::string url = http::PathEscape(r.path);
  if (!kept.empty()) url += "?" + EncodeQuerySorted(kept);
  return KeepOnSite(url);
}

http::Handler LocaleMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::Response& w) {
    std::string language = ResolveLocale(r);
    if (IsLanguageSwitchAllowed()) {
      if (std::string wanted = WantedLocale(r); !wanted.empty()) {
        SetLocaleCookieForRequest(w, r, wanted);
        if (r.method == "GET" || r.method == "HEAD") {
          // The target no longer has the language keys, so the next request does not redirect
          // again. The cookie set above carries the choice over.
          http::Redirect(r, w, StripLocaleQueryURL(r), 302);
          return;
        }
        language = std::move(wanted);
      } else {
        EnsureLocaleCookie(w, r, language);
      }
    } else {
      SetLocaleCookieForRequest(w, r, language);
    }
    // The binding lasts as long as this named object, so it must stay in scope until next returns;
    // an unnamed temporary would end before the call.
    const ScopedRequestLocale bound(language);
    next(r, w);
  };
}

void HandleAPILocaleSwitch(http::Request& r, http::Response& w) {
  if (r.method != "POST") {
    JSONMsg(w, 405, false, T("error_method_not_allowed"));
    return;
  }
  if (!GetConfig() || !IsLanguageSwitchAllowed()) {
    JSONMsg(w, 403, false, T("error_invalid_request"));
    return;
  }
  const std::string code = NormalizeLoadedLocale(r.FormValue("locale"));
  // An unknown code ends here, before the cookie is written, so the earlier choice stays.
  if (code.empty()) {
    JSONMsg(w, 400, false, T("error_invalid_request"));
    return;
  }
  SetLocaleCookieForRequest(w, r, code);
  JSONPayload(w, true, nlohmann::json{{"locale", code}});
}

Status RegisterLocaleRoutes(http::Router& router) {
  return router.Handle("POST /api/locale/switch", HandleAPILocaleSwitch);
}

}  // namespace quendal
