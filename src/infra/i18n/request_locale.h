// The language of a request: resolving it, binding it to the work that
// serves the request, and the language cookies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http_types.h"

namespace quendal {

inline constexpr std::string_view kLocaleCookie = "ov_locale";
inline constexpr std::string_view kAdminLocaleCookie = "ov_admin_locale";
inline constexpr int64_t kLocaleCookieMaxAge = 31536000;  // one year

// Binds a language to the calling thread for the lifetime of the object:
// translations made meanwhile (T, Tf, Tp, Tpf) use it. A request is served
// by one handler call on one thread, so binding around that call keeps the
// language private to the request. Bindings nest; the previous one comes
// back when this one ends, also when the handler throws. A code that is not
// loaded binds the fallback language.
class ScopedRequestLocale {
 public:
  explicit ScopedRequestLocale(std::string_view code);
  ~ScopedRequestLocale();
  ScopedRequestLocale(const ScopedRequestLocale&) = delete;
  ScopedRequestLocale& operator=(const ScopedRequestLocale&) = delete;

 private:
  std::string code_;
  const std::string* previous_;
};

// The language bound to the calling thread, or the fallback language when
// none is (background work, install mode).
std::string CurrentLocale();

// The language of a page request: the only loaded language when there is
// just one; else, with switching on, the query key ov_locale (else lang)
// and then the language cookie, when loaded; else the site default when
// loaded; else the fallback language. Accept-Language is not consulted.
std::string ResolveLocale(const http::Request& r);

// The language of a widget visitor: the hint ("en", "en-us", "en_us" give
// en; "zh", "zh-cn", "zh_cn", "zh-hans" give zh-cn; others such as "auto"
// are ignored), else the first Accept-Language item starting with "zh" or
// "en" whose language is loaded, else the fallback language.
std::string ResolveVisitorLocale(const http::Request& r, std::string_view hint);

// The configured language.default when it normalises and is loaded or on
// disk; else the build's default language; else the fallback language.
std::string SiteDefaultLocale();

// language.enable_switch of the live configuration (false without one).
bool IsLanguageSwitchAllowed();

// ov_admin_locale for a path that begins with "/admin", else ov_locale.
std::string LocaleCookieName(const http::Request& r);

// Writes the language cookie of the request's name.
void SetLocaleCookieForRequest(http::Response& w, const http::Request& r, std::string_view code);
// Writes the cookie `name` (ov_locale when blank) with the normalised code
// (the fallback language when it does not normalise): Path "/", one year,
// SameSite Lax, readable by page scripts.
void SetLocaleCookieNamed(http::Response& w, std::string_view name, std::string_view code);
// Writes the request's language cookie when the code is loaded and the
// cookie does not already hold it.
void EnsureLocaleCookie(http::Response& w, const http::Request& r, std::string_view code);

}  // namespace quendal
