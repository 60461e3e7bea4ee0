/*
 * Keeps the one published locale state of the process and answers text lookups against it. Readers
 * copy the shared pointer under a shared lock and then search without a lock, so a publish in the
 * meantime does not disturb them. Lookups hand out raw pointers into that state, so a caller must
 * hold its LocaleStatePtr for as long as it uses them.
 */
#include "infra/i18n/catalogue.h"

#include <mutex>
#include <shared_mutex>

namespace quendal {
namespace {

struct Published {
  std::shared_mutex mu;  // the catalogue lock
  // Starts as an empty state, not null, so readers can dereference it before the first load.
  LocaleStatePtr state = std::make_shared<const LocaleState>();
};

Published& ThePublished() {
  static Published published;
  return published;
}

}  // namespace

const Catalogue* LocaleState::Flat(std::string_view code) const {
  if (!catalogues) return nullptr;
  const auto it = catalogues->flat.find(code);
  return it == catalogues->flat.end() ? nullptr : it->second.get();
}

const Catalogue* LocaleState::For(std::string_view code) const {
  const Catalogue* own = Flat(code);
  // An empty catalogue counts as missing here, but a single key missing from a filled one does not
  // bring in the fallback.
  if (own != nullptr && !own->empty()) return own;
  return Flat(fallback);
}

const Catalogue* LocaleState::Page(std::string_view code, std::string_view page) const {
  if (!catalogues) return nullptr;
  const auto lang = catalogues->pages.find(code);
  if (lang == catalogues->pages.end()) return nullptr;
  const auto it = lang->second.find(page);
  return it == lang->second.end() ? nullptr : it->second.get();
}

std::size_t LocaleState::LoadedCount() const { return catalogues ? catalogues->flat.size() : 0; }

LocaleStatePtr CurrentLocaleState() {
  Published& p = ThePublished();
  std::shared_lock lock(p.mu);
  return p.state;
}

void PublishLocaleState(LocaleStatePtr state) {
  // Null is turned into an empty state to keep the rule that the published pointer is never null.
  if (!state) state = std::make_shared<const LocaleState>();
  Published& p = ThePublished();
  std::unique_lock lock(p.mu);
  p.state.swap(state);
  // The old state (if this was its last owner) is freed after the lock is released.
  lock.unlock();
}

std::string FallbackLocale() { return CurrentLocaleState()->fallback; }

const std::string* FindText(const Catalogue* catalogue, std::string_view key) {
  if (catalogue == nullptr) return nullptr;
  const auto it = catalogue->find(key);
  // A key whose text is "" counts as not found.
  if (it == catalogue->end() || it->second.empty()) return nullptr;
  return &it->second;
}

}  // namespace quendal
