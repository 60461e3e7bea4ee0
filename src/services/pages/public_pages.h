// The public pages: the five built-in pages and the administrator's custom
// pages, their texts (packaged language files overlaid by the
// administrator's per-language texts), their footer navigation and the
// plain-text summary of a page body.
//
// Files, relative to the project root:
//   language/<locale>/public/<stem>.json   packaged texts (read only)
//   cache/public_pages/<locale>/<stem>.json  overlay of one page in one language
//   cache/site_pages_custom.json           the custom pages
//   cache/site_pages_nav.json              the footer navigation
// Every write goes through a temporary file and a rename under the file's
// own lock, so a reader never meets half a file and two concurrent edits
// never lose one. Page views read the text files again at every view; the
// custom page list and the navigation are cached after their first load.
//
// Thread-safety: every function may be called from any thread. Errors are
// the texts the editor shows ("invalid public page stem", "title too long",
// "page stem is reserved", "unsafe url scheme", ...) or file-system errors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "services/pages/template_data.h"

namespace quendal {

using PageTexts = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kPageTitleKey = "page.title";
inline constexpr std::string_view kPageBodyKey = "page.body";
inline constexpr std::size_t kPageTitleMaxChars = 120;
inline constexpr std::size_t kPageBodyMaxBytes = 32000;
inline constexpr std::size_t kCustomPagesMax = 20;
inline constexpr std::size_t kCustomStemMaxChars = 32;
inline constexpr std::size_t kPageLabelMaxChars = 64;

// help, terms, privacy, contact, about: in their order.
const std::vector<std::string>& BuiltinPublicPageStems();

// True for a built-in stem (trimmed, exact case) or a custom page.
bool IsPublicPageOverlayStem(std::string_view stem);
// "/help" for a built-in stem, "/" + stem for another page, "/" for no page.
std::string PublicPagePathForStem(std::string_view stem);
// "cache/public_pages/<normalised locale>/<trimmed stem>.json".
std::string PublicPageOverlayPath(std::string_view locale, std::string_view stem);

// The packaged texts and the overlay of (locale, stem); empty when missing
// or unreadable.
PageTexts LoadPublicPageLanguageFile(std::string_view locale, std::string_view stem);
PageTexts ReadPublicPageOverlayFile(std::string_view locale, std::string_view stem);
// Packaged texts, then the overlay, with both keys present; the fallback
// language's texts when both are blank. Empty for a stem that is no page.
PageTexts EffectivePublicPageContent(std::string_view locale, std::string_view stem);
bool PublicPageOverlayConfigured(std::string_view locale, std::string_view stem);
Status SavePublicPageOverlay(std::string_view locale, std::string_view stem, const PageTexts& values);
Status DeletePublicPageOverlay(std::string_view locale, std::string_view stem);

// Text without tags, white space collapsed; entities are left as they are.
std::string StripHTMLToPlain(std::string_view html);

// One custom page.
struct SitePageCustomItem {
  std::string stem;
  std::string label;
  int64_t sort = 0;
};

Status ValidateCustomPublicPageStem(std::string_view stem);
std::vector<SitePageCustomItem> LoadSitePagesCustom();
bool IsCustomPublicPageStem(std::string_view stem);
std::string CustomPublicPageLabel(std::string_view stem);
// The built-in stems, then the custom stems in list order.
std::vector<std::string> AllEditablePublicPageStems();
Status CreateCustomPublicPage(std::string_view stem, std::string_view label, std::string_view content_language);
Status DeleteCustomPublicPage(std::string_view stem);

// One footer item.
struct SitePageNavItem {
  std::string stem;
  bool enabled = true;
  std::string label;
  std::string url;
  int64_t sort = 0;
};

std::vector<SitePageNavItem> LoadSitePagesNav();
Status SaveSitePagesNav(const std::vector<SitePageNavItem>& items);
// The link address rule: the page path for a blank address; http(s) with a
// host; a "/" path without "..", blanks or markup characters.
Result<std::string> NormalizeSitePageNavURL(std::string_view url, std::string_view stem);
// The default label of a footer item: the custom page's label, else the
// translation of "footer_link_" + stem, else the stem.
std::string DefaultFooterLabel(std::string_view stem);

// Forgets the cached lists (tests that change the project root).
void ResetSitePagesCacheForTesting();

}  // namespace quendal
