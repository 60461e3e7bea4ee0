// Changes an owner makes to their sites: creating and editing a site from
// the site form, soft deletion, a new secret and the quota of active sites.
// The statements themselves are the sites store's (site_store.h); this
// module checks the form, orders the statements and keeps the widget cache
// in step with the table.
//
// Every change names the site together with its owner and touches only an
// active site. Thread-safety: stateless; the quota check of a creation is
// made safe against concurrent creations by a row lock (see PersistSite).
// Refusals are returned as errors whose message is the
// translation key of the text the owner should see ("handlers.sites.…" or
// "handlers.err_bad_request"), so callers can translate it or carry the key.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "platform/http/http_types.h"
#include "platform/result.h"

namespace quendal {

// Refusal keys.
inline constexpr std::string_view kSiteErrBadRequest = "handlers.err_bad_request";
inline constexpr std::string_view kSiteErrNameRequired = "handlers.sites.name_required";
inline constexpr std::string_view kSiteErrTitleTooLong = "handlers.sites.title_too_long";
inline constexpr std::string_view kSiteErrSendTooLong = "handlers.sites.send_too_long";
inline constexpr std::string_view kSiteErrLauncherTooLong = "handlers.sites.launcher_too_long";
inline constexpr std::string_view kSiteErrLauncherInvalid = "handlers.sites.launcher_invalid";
inline constexpr std::string_view kSiteErrNotFound = "handlers.sites.not_found";
inline constexpr std::string_view kSiteErrLimit = "handlers.sites.limit";
inline constexpr std::string_view kSiteErrSaveFailed = "handlers.sites.save_failed";
inline constexpr std::string_view kSiteErrCreateFailed = "handlers.sites.create_failed";
inline constexpr std::string_view kSiteErrDeleteFailed = "handlers.sites.delete_failed";
inline constexpr std::string_view kSiteErrRotateFailed = "handlers.sites.rotate_failed";

// Active sites an owner may keep when qd_users.max_sites is missing or not
// positive.
inline constexpr int64_t kDefaultSiteLimit = 5;

// Character limits of the site form (Unicode code points).
inline constexpr std::size_t kSiteWidgetTitleMaxChars = 50;
inline constexpr std::size_t kSiteSendButtonMaxChars = 20;
inline constexpr std::size_t kSiteLauncherTextMaxChars = 4;
inline constexpr std::size_t kSiteLauncherIconMaxChars = 32;

// The widget fields of the site form, as read from the request.
struct SiteWidgetForm {
  std::string primary_color;
  std::string widget_locale;
  std::string welcome_message;  // plain text (SanitizePlainText)
  std::string widget_title;     // plain text (SanitizePlainText)
  std::string send_button_type;
  std::string send_button_value;
  std::string launcher_button_type;
  std::string launcher_button_value;
  std::string position_side;
  std::string position_right;
  std::string position_left;
  std::string position_bottom;
  std::string position_panel_bottom;
  std::string identity_verify;
};

// The whole site form: the name as typed, the allowed-domains text (trimmed)
// and the widget fields.
struct SiteFormInput {
  std::string name;
  std::string allowed_domains;
  SiteWidgetForm widget;
};

// Reads the site form from the request's form values (body, then query):
// welcome_message and widget_title lose their markup, every other field is
// trimmed. A body that cannot be parsed gives
// "handlers.err_bad_request".
Result<SiteFormInput> ParseSiteForm(const http::Request& r);

// Applies the widget fields to parsed widget settings, in this order:
// primary_color (when not empty), widget_locale (always, normalised),
// welcome_message (when not empty), widget_title (when not empty; refused
// beyond kSiteWidgetTitleMaxChars), send_button_type ("text" or "icon"
// exactly), send_button_value (when not empty; refused beyond
// kSiteSendButtonMaxChars), launcher_button_type ("text" or "icon"),
// launcher_button_value (when not empty; refused beyond
// kSiteLauncherTextMaxChars with the form's type "text" and beyond
// kSiteLauncherIconMaxChars with "icon"), the position fields (ApplyWidgetPositionForm),
// identity_verify (when not empty, normalised). A refusal gives its key and
// leaves `settings` as they were.
Status ApplySiteWidgetForm(nlohmann::json& settings, const SiteWidgetForm& form);

// The allowed-domains text as stored: "[]" when blank, otherwise the JSON
// array of its trimmed non-empty lines in their order.
std::string AllowedDomainsToJSON(std::string_view text);

// The limit for a max_sites value: the value when positive, else
// kDefaultSiteLimit.
int64_t SiteLimitFromMaxSites(const std::optional<DbValue>& max_sites);
// The owner's limit of active sites; kDefaultSiteLimit when it cannot be
// read (the quota only caps creations, which check it again under a lock).
int64_t SiteLimitForUser(Database& db, int64_t user_id);

// Saves the site form: a new site when `site_id` is 0, else an edit of the
// owner's active site. The name is stored without its markup
// (SanitizePlainText). Gives the payload of the saved row (session count
// 0). Refusals, in the order checked: name_required, the form's refusals,
// not_found (edit of a site that is not an active site of the owner, also
// when it vanishes during the save), limit (create beyond the owner's
// limit; the count and the insert run in one transaction that first locks
// the owner's qd_users row, so concurrent creates cannot pass the limit
// together), save_failed / create_failed (database failures, logged as
// "[site update] <error>" / "[site create] <error>"). Nothing is written on
// a refusal. An edit never writes notify_config except to turn a blank one
// into "{}". The row's times (created_at of a new site, updated_at) are
// `now`. The saved site's widget cache is rewritten.
Result<nlohmann::ordered_json> PersistSite(Database& db, int64_t user_id, int64_t site_id,
                                           const SiteFormInput& input, int64_t now);

// Soft-deletes the owner's active site at `now` and removes its widget cache
// files. Refusals: not_found (no such active site), delete_failed
// (database).
Status DeleteSite(Database& db, int64_t user_id, int64_t site_id, int64_t now);

// Gives the owner's active site a new secret (updated_at `now`) and rewrites
// its widget cache; gives the new secret. Refusals: rotate_failed
// (database), not_found (the site is no longer an active site of the owner).
Result<std::string> RotateSiteSecret(Database& db, int64_t user_id, int64_t site_id, int64_t now);

// Rewrites the widget cache of the owner's site from its row, but only while
// it is active: the row is read and the files written under a lock on the
// row, so a deletion running at the same time either sees the files written
// and removes them, or comes first and the files are not written. Gives the
// row, nothing when the site is not active; a database error is returned.
Result<std::optional<DbRow>> RefreshActiveSiteCache(Database& db, int64_t user_id, int64_t site_id);

// The row the embed answers show, after RefreshActiveSiteCache: its row;
// `resolved` (the row the request was resolved with) when that read fails,
// logged as "[site embed] <error>", since the embed data does not depend on
// a fresh read; nothing when the site was deleted meanwhile.
std::optional<DbRow> EmbedSiteRow(Database& db, int64_t user_id, int64_t site_id, const DbRow& resolved);

// The site list of the owner's site pages.
struct OwnerSiteListing {
  nlohmann::json sites = nlohmann::json::array();     // SiteListRow of each site, newest first
  nlohmann::json payloads = nlohmann::json::array();  // SiteRowToPayload of each, in the same order
  int64_t total = 0;
  int64_t connected = 0;  // sites whose widget was seen recently
  int64_t active = 0;     // sites with a queued or active session
  int64_t max_sites = kDefaultSiteLimit;
};
// Every active site of the owner at `now` (LoadOwnerSiteList, "today" being
// the UTC day of `now`) with the owner's limit. A failed read of the list is
// returned.
Result<OwnerSiteListing> ListOwnerSites(Database& db, int64_t user_id, int64_t now);

}  // namespace quendal
