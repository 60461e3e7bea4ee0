/*
 * Turns message keys into text by trying the current or named language first, then the fallback
 * language, and finally returning the key itself. Tp puts a page catalogue in front of that chain.
 * Each call takes the language pack state once and does its lookups against it, so one answer does
 * not mix texts from two states.
 */
#include "infra/i18n/translate.h"

#include "infra/i18n/catalogue.h"
#include "infra/i18n/locales.h"
#include "infra/i18n/request_locale.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

// The text of `key` for `code` under one state: the language's catalogue
// (or the fallback's, when the language has none), then the fallback
// language's; else the key itself.
std::string Lookup(const LocaleState& state, std::string_view code, std::string_view key) {
  const Catalogue* catalogue = state.For(code);
  if (catalogue == nullptr) return std::string(key);
  if (const std::string* text = FindText(catalogue, key)) return *text;
  // The fallback pack has just been searched, so a second search would find nothing new.
  if (code == state.fallback) return std::string(key);
  if (const std::string* text = FindText(state.For(state.fallback), key)) return *text;
  return std::string(key);
}

}  // namespace

std::string T(std::string_view key) {
  const std::string code = CurrentLocale();
  return Lookup(*CurrentLocaleState(), code, key);
}

std::string TLocale(std::string_view code, std::string_view key) {
  const LocaleStatePtr state = CurrentLocaleState();
  std::string language = NormalizeLoadedLocale(code);
  if (language.empty()) language = state->fallback;
  return Lookup(*state, language, key);
}

std::string Tp(std::string_view file, std::string_view key) {
  std::string_view name = text::TrimSpace(file);
  // The suffix is five characters long, so "admin/settings.json" becomes "admin/settings", while a
  // bare ".json" becomes empty and is answered by T.
  if (name.size() >= 5 && name.substr(name.size() - 5) == ".json") name.remove_suffix(5);
  if (name.empty()) return T(key);

  const std::string code = CurrentLocale();
  const LocaleStatePtr state = CurrentLocaleState();
  if (const std::string* text = FindText(state->Page(code, name), key)) return *text;
  if (code != state->fallback) {
    if (const std::string* text = FindText(state->Page(state->fallback, name), key)) return *text;
  }
  return Lookup(*state, code, key);
}

}  // namespace quendal
