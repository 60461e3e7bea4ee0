// The administrator's custom head and footer HTML of every page: their
// validation, their file cache/site_embed.json (relative to the working
// directory, which start-up makes the project root; written atomically) and
// the copy in memory that page rendering reads.
//
// Head HTML may hold only meta and link tags and comments, and is stored in
// normal form (one tag a line). Footer HTML may hold scripts, whose bodies
// are exempt from the markup tests; their tags and addresses are not.
// Validation messages are fixed English texts.
//
// Thread-safety: the copy in memory sits behind a readers-writer lock that
// is taken only to read or swap it; the file is written outside it.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

inline constexpr std::size_t kCustomMetaHTMLMaxBytes = 8192;
inline constexpr std::size_t kCustomFooterHTMLMaxBytes = 32768;
inline constexpr std::string_view kSiteEmbedFile = "cache/site_embed.json";
inline constexpr std::size_t kLegacyFooterCodeMaxBytes = 16384;

struct SiteEmbedTexts {
  std::string head_html;    // key custom_meta_html
  std::string footer_html;  // key custom_footer_html
};

// The head HTML in normal form, or the refusal.
Result<std::string> SanitizeCustomMetaHTML(std::string_view html);
// The footer HTML trimmed, or the refusal.
Result<std::string> SanitizeCustomFooterHTML(std::string_view html);

// Both texts validated, as they would be stored; the refusal is wrapped as
// "meta HTML validation failed: ..." or "footer HTML validation failed: ...".
Result<SiteEmbedTexts> ValidateSiteEmbed(std::string_view head_html, std::string_view footer_html);

// Writes already validated texts to the file, then swaps them in.
Status StoreSiteEmbed(const SiteEmbedTexts& texts);

// ValidateSiteEmbed then StoreSiteEmbed; nothing is stored on a refusal.
Status SaveSiteEmbed(std::string_view head_html, std::string_view footer_html);

// The texts in force.
SiteEmbedTexts GetSiteEmbed();

// Reads the file into memory at start; a missing file means two empty
// texts. An unreadable or unparsable file is an error and leaves both empty.
// An older installation's cache/footer_embed.json fills a blank footer
// (unvalidated, as it was shown before) and is written into the file; the
// legacy file is then renamed to footer_embed.json.adopted, so it is read
// at one start only. When the write fails it stays for the next start.
Status LoadSiteEmbedCache();

// The legacy footer file beside the site-embed file, and its older
// companion footer_embed.b64 (never read; its presence stops a migration).
std::string FooterEmbedCachePath();
std::string FooterEmbedLegacyCachePath();
// Writes {"code": code} to FooterEmbedCachePath (a blank code removes it)
// and removes footer_embed.b64; more than kLegacyFooterCodeMaxBytes is
// refused.
Status SaveFooterEmbedCode(std::string_view code);
// Moves a footer code kept in the configuration (app.footer_embed_code) into
// the legacy file, unless either legacy file exists already; runs before
// LoadSiteEmbedCache, which then adopts it at the same start. Errors are
// ignored: the code stays in the configuration's history only.
void MigrateFooterEmbedFromConfig(std::string_view code);

// Empties the copy in memory (tests).
void ResetSiteEmbedForTesting();

}  // namespace quendal
