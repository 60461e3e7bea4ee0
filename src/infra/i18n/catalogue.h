// The published language catalogues.
//
// Every load builds a fresh LocaleCatalogues and publishes it whole; a
// published set is never changed, so a reader may keep the pointer it got
// as long as it likes. Before the first load there is no set, and every
// lookup yields its key.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quendal {

// Key to text.
using Catalogue = std::map<std::string, std::string, std::less<>>;
using CataloguePtr = std::shared_ptr<const Catalogue>;

struct LocaleCatalogues {
  // Language code to the flat catalogue (all files of the pack merged).
  std::map<std::string, CataloguePtr, std::less<>> flat;
  // Language code to page name ("admin/settings", "admin_settings") to the
  // catalogue of that one file.
  std::map<std::string, std::map<std::string, CataloguePtr, std::less<>>, std::less<>> pages;
};

// What lookups read: the catalogues (null before the first load) and the
// fallback language published with them ("en" until a load sets it).
struct LocaleState {
  std::shared_ptr<const LocaleCatalogues> catalogues;
  std::string fallback = "en";

  // The flat catalogue of `code` when it is loaded (null otherwise).
  const Catalogue* Flat(std::string_view code) const;
  // The catalogue lookups use for `code`: its own when it holds a key, else
  // the fallback language's (null when that is missing too, or nothing is
  // loaded).
  const Catalogue* For(std::string_view code) const;
  // One page catalogue of `code` (null when there is none).
  const Catalogue* Page(std::string_view code, std::string_view page) const;
  // Number of languages with a flat catalogue.
  std::size_t LoadedCount() const;
};
using LocaleStatePtr = std::shared_ptr<const LocaleState>;

// The state in force (never null). Takes the catalogue lock for reading only
// while the pointer is copied.
LocaleStatePtr CurrentLocaleState();

// Replaces the state in force (the lock is held for writing only for the swap).
void PublishLocaleState(LocaleStatePtr state);

// The fallback language in force.
std::string FallbackLocale();

// The non-empty text of `key` in `catalogue`, or nullptr.
const std::string* FindText(const Catalogue* catalogue, std::string_view key);

}  // namespace quendal
