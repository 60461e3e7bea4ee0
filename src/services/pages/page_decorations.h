// What every rendered page carries besides its own values: the compliance
// notice, the footer links, the announcement links of the public top bar,
// the administrator's custom HTML, the logo and the favicon. None of these
// fails: missing settings give empty values.
//
// The compliance view is services/pages/compliance's, the footer links
// services/pages/public_pages'; the site-embed texts are
// services/pages/site_embed_store's.
//
// Thread-safety: stateless; the configuration is read through its snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"
#include "services/pages/template_data.h"

namespace quendal {

// The compliance notice of public pages.
struct CompliancePublicView {
  bool show_footer = false;
  bool show_cookie_consent = false;
  std::string gdpr_link;
  std::string ccpa_link;
  std::string cookie_title;
  std::string cookie_body;
};

// The notice as pages show it (all empty while compliance is not enabled).
CompliancePublicView CompliancePublicViewForTemplate();

// The administrator's footer links, enabled ones in their stored order
// (the built-in pages, then the custom pages, without settings).
std::vector<FooterNavLink> ResolveFooterNavLinks();

// One published announcement of the top bar.
struct AnnouncementSummary {
  int64_t id = 0;
  std::string title;  // trimmed, never blank
  int64_t published_at = 0;
  bool show_in_nav = false;
  int64_t sort_order = 0;
  std::string nav_text_color;  // "#" and 3 or 6 hex digits, else ""
};

// qd_announcements.status of a published announcement.
inline constexpr int64_t kAnnouncementPublished = 1;
// The rows one top-bar read may ask for, and what it asks for otherwise.
inline constexpr int kAnnouncementsNavMax = 20;
inline constexpr int kAnnouncementsNavDefault = 8;

// Published announcements flagged for the top bar (show_in_nav) by
// sort_order ascending then id descending, at most `n` (the default when `n`
// is not between 1 and kAnnouncementsNavMax); rows with a blank title are
// left out. A query failure is returned.
Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(Database& db, int n);

// `value` trimmed when it is "#" and three or six hex digits, else "".
std::string NavTextColorOrEmpty(std::string_view value);

// CustomHeadHTML and CustomFooterHTML from the site-embed settings (each only
// when not blank), and ShowCustomFooterEmbed from the trimmed CurrentPage:
// false for "admin", "agent", "admin-login" and keys starting with "admin-".
void ApplySiteEmbedToTemplate(TemplateData& data);

// The public logo fields (Logo...) and the user-console logo fields
// (UserLogo...) from the app section of the live configuration; the defaults
// without one.
void ApplyLogoToTemplate(TemplateData& data);

// FaviconHref ("/favicon.ico", with "?v=<revision>" when a favicon is
// configured and has a revision), FaviconType (by the configured file's
// extension, else "image/x-icon"), FaviconURL and FaviconCustom.
void ApplyFaviconToTemplate(TemplateData& data);

}  // namespace quendal
