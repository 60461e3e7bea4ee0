// Translation of message keys such as "handlers.http.unauthorized" into the
// language of the current request (see i18n/request_locale.h), or into the
// fallback language outside a request.
//
// A key missing from the language's pack, or holding an empty text there,
// is looked up in the fallback language's pack; a key that neither holds
// stands for itself. Before the packs are loaded (install mode) every key
// stands for itself.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/gofmt.h"

namespace quendal {

// The text of `key` in the current language.
std::string T(std::string_view key);

// The text of `key` in the language `code` (normalised; the fallback
// language when that is not loaded).
std::string TLocale(std::string_view code, std::string_view key);

// The text of `key` in the page catalogue `file` ("admin/settings",
// "admin_settings" or "admin/settings.json") of the current language, then
// of the fallback language, then T(key).
std::string Tp(std::string_view file, std::string_view key);

// T(key) / Tp(file, key) used as a format (the rules of Go's fmt.Sprintf;
// a bad verb or a wrong argument count is written into the text, never an
// error).
template <class... Args>
std::string Tf(std::string_view key, const Args&... args) {
  return GoSprintf(T(key), args...);
}
template <class... Args>
std::string Tpf(std::string_view file, std::string_view key, const Args&... args) {
  return GoSprintf(Tp(file, key), args...);
}

}  // namespace quendal
