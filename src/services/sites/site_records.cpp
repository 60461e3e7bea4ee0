/*
 * Carries out the owner's actions on sites: create, update, delete, rotate the secret, and list. A
 * submitted form goes through ParseSiteForm to PersistSite, which picks CreateSite or UpdateSite;
 * both merge it into the widget settings with ApplySiteWidgetForm, write the row, and build the
 * answer from a fresh read in SavedPayload. RefreshActiveSiteCache is the shared step that keeps
 * the widget cache in line with the row, and it must run after the row has been written. Database
 * errors are logged with a tag, and the caller gets a message key instead.
 */
#include "services/sites/site_records.h"

#include <memory>
#include <utility>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "infra/db/row_reader.h"
#include "services/common/plaintext.h"
#include "services/sites/site_keys.h"
#include "services/sites/site_payload.h"
#include "services/sites/site_store.h"
#include "services/common/utf8_runes.h"
#include "services/visitors/visitor_identity.h"
#include "services/sites/widget_cache.h"
#include "services/sites/widget_config.h"

namespace quendal {
namespace {

// The error carries only a key. Callers log the database's own message before they return this,
// because it is lost afterwards.
Error Refusal(std::string_view key) { return Error{std::string(key)}; }

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

bool IsButtonType(std::string_view type) { return type == "text" || type == "icon"; }

// The site's payload after a save; the cache is rewritten on the way.
Result<nlohmann::ordered_json> SavedPayload(Database& db, int64_t user_id, int64_t site_id, std::string_view log_tag,
                                            std::string_view failure) {
  Result<std::optional<DbRow>> row = RefreshActiveSiteCache(db, user_id, site_id);
  if (!row.ok()) {
    log::Info(std::string(log_tag) + " " + row.error().message);
    return Refusal(failure);
  }
  // The row is read again after the write, so a site deleted in between is reported as not found
  // and not as saved.
  if (!row->has_value()) return Refusal(kSiteErrNotFound);
  // The dereference cannot meet an empty optional: the payload is absent only for a null row
  // pointer, and a reference is passed here. The 0 makes the payload use the row's session_count
  // column.
  return *SiteRowToPayload(**row, 0);
}

Result<nlohmann::ordered_json> UpdateSite(Database& db, int64_t user_id, int64_t site_id, const SiteFormInput& input,
                                          const std::string& name, int64_t now) {
  constexpr std::string_view kTag = "[site update]";
  Result<std::optional<DbRow>> stored = LoadOwnedActiveSite(db, user_id, site_id);
  if (!stored.ok()) {
    log::Info(std::string(kTag) + " " + stored.error().message);
    return Refusal(kSiteErrSaveFailed);
  }
  const bool found = stored->has_value();

  // For a site that was not found the form is still checked, against the default settings, so a
  // form error is reported ahead of the not-found error. Nothing is written in that case.
  nlohmann::json settings = WidgetConfigJSON(found ? RowText(**stored, "widget_config") : "");
  if (Status st = ApplySiteWidgetForm(settings, input.widget); !st.ok()) return st.error();
  if (!found) return Refusal(kSiteErrNotFound);

  const SiteFormColumns columns{.name = name,
                                .allowed_domains = AllowedDomainsToJSON(input.allowed_domains),
                                .widget_config = json::Dump(settings)};
  // Only a database error stops here. The number of changed rows is not examined, since
  // SavedPayload looks the site up again.
  Result<int64_t> updated = UpdateOwnedActiveSite(db, user_id, site_id, columns, now);
  if (!updated.ok()) {
    log::Info(std::string(kTag) + " " + updated.error().message);
    return Refusal(kSiteErrSaveFailed);
  }
  return SavedPayload(db, user_id, site_id, kTag, kSiteErrSaveFailed);
}

Result<nlohmann::ordered_json> CreateSite(Database& db, int64_t user_id, const SiteFormInput& input,
                                          const std::string& name, int64_t now) {
  constexpr std::string_view kTag = "[site create]";
  nlohmann::json settings = WidgetConfigJSON("");
  if (Status st = ApplySiteWidgetForm(settings, input.widget); !st.ok()) return st.error();

  const std::shared_ptr<DbPool> pool = db.Pool();
  if (!pool) {
    log::Info(std::string(kTag) + " no database pool");
    return Refusal(kSiteErrCreateFailed);
  }
  // Key and secret are generated before the transaction starts, so the owner's row lock is not
  // held while random bytes are drawn.
  const NewSiteRow new_row{
      .user_id = user_id,
      .site_key = GenerateSiteKey(),
      .site_secret = GenerateSiteSecret(),
      .columns = {.name = name,
                  .allowed_domains = AllowedDomainsToJSON(input.allowed_domains),
                  .widget_config = json::Dump(settings)},
      .now = now,
  };
  // Both variables live outside the lambda because its Status has no room for them. The flag lets
  // the code below tell a full quota from a database failure.
  bool over_limit = false;
  int64_t new_id = 0;
  Status st = pool->WithTransaction([&](DbConn& conn) -> Status {
    // The owner's row lock makes creates of one owner wait for each other,
    // so each one counts the sites of those before it.
    Result<std::optional<DbValue>> max_sites = LockOwnerMaxSites(conn, user_id);
    if (!max_sites.ok()) return max_sites.error();
    Result<int64_t> count = CountOwnerActiveSites(conn, user_id);
    if (!count.ok()) return count.error();
    // The count is taken before the insert, so reaching the limit already refuses: with a limit of
    // 3, an owner with 2 sites may add one and an owner with 3 may not.
    if (*count >= SiteLimitFromMaxSites(*max_sites)) {
      over_limit = true;
      return Error{"site limit reached"};
    }
    Result<int64_t> id = InsertActiveSite(conn, new_row);
    if (!id.ok()) return id.error();
    new_id = *id;
    return Status::Ok();
  });
  // This has to come before the test of `st`, which also holds an error in this case and would
  // otherwise be logged and reported as a failed create.
  if (over_limit) return Refusal(kSiteErrLimit);
  if (!st.ok()) {
    log::Info(std::string(kTag) + " " + st.error().message);
    return Refusal(kSiteErrCreateFailed);
  }
  return SavedPayload(db, user_id, new_id, kTag, kSiteErrCreateFailed);
}

}  // namespace

Result<SiteFormInput> ParseSiteForm(const http::Request& r) {
  const http::FormData& form = r.Form();
  if (!form.error.empty()) return Refusal(kSiteErrBadRequest);
  auto value = [&](std::string_view key) { return Trimmed(form.values.Get(key)); };
  // The welcome message and the title go through SanitizePlainText, while the other fields are
  // only trimmed. A new free-text field has to be put in the right group by hand.
  auto plain = [&](std::string_view key) { return SanitizePlainText(form.values.Get(key)); };
  SiteFormInput in;
  in.name = value("name");  // PersistSite removes its markup
  in.allowed_domains = value("allowed_domains");
  SiteWidgetForm& w = in.widget;
  w.primary_color = value("primary_color");
  w.widget_locale = value("widget_locale");
  w.welcome_message = plain("welcome_message");
  w.widget_title = plain("widget_title");
  w.send_button_type = value("send_button_type");
  w.send_button_value = value("send_button_value");
  w.launcher_button_type = value("launcher_button_type");
  w.launcher_button_value = value("launcher_button_value");
  w.position_side = value("position_side");
  w.position_right = value("position_right");
  w.position_left = value("position_left");
  w.position_bottom = value("position_bottom");
  w.position_panel_bottom = value("position_panel_bottom");
  w.identity_verify = value("identity_verify");
  return in;
}

Status ApplySiteWidgetForm(nlohmann::json& settings, const SiteWidgetForm& form) {
  // All changes go to a copy that replaces `settings` only at the end. A refusal half-way, for
  // instance for a long title, therefore leaves the caller's settings as they were.
  nlohmann::json next = settings.is_object() ? settings : WidgetConfigJSON("");
  if (!form.primary_color.empty()) next["primary_color"] = form.primary_color;
  // The locale is written even when the form leaves it empty, with whatever NormalizeWidgetLocale
  // makes of it. The colour and the texts around it keep their stored value when empty.
  next["widget_locale"] = NormalizeWidgetLocale(form.widget_locale);
  if (!form.welcome_message.empty()) next["welcome_message"] = form.welcome_message;
  if (!form.widget_title.empty()) {
    // The limit is in characters, not bytes: a title of ten three-byte characters counts as 10,
    // not 30.
    if (text::RuneCount(form.widget_title) > kSiteWidgetTitleMaxChars) return Refusal(kSiteErrTitleTooLong);
    next["widget_title"] = form.widget_title;
  }
  // A type other than "text" or "icon" is not an error; the stored type simply stays.
  if (IsButtonType(form.send_button_type)) next["send_button_type"] = form.send_button_type;
  if (!form.send_button_value.empty()) {
    if (text::RuneCount(form.send_button_value) > kSiteSendButtonMaxChars) return Refusal(kSiteErrSendTooLong);
    next["send_button_value"] = form.send_button_value;
  }
  if (IsButtonType(form.launcher_button_type)) next["launcher_button_type"] = form.launcher_button_type;
  if (!form.launcher_button_value.empty()) {
    const std::size_t chars = text::RuneCount(form.launcher_button_value);
    if (form.launcher_button_type == "text" && chars > kSiteLauncherTextMaxChars) {
      return Refusal(kSiteErrLauncherTooLong);
    }
    if (form.launcher_button_type == "icon" && chars > kSiteLauncherIconMaxChars) {
      return Refusal(kSiteErrLauncherInvalid);
    }
    next["launcher_button_value"] = form.launcher_button_value;
  }
  // Position fields follow their own rules: the side and the panel length are overwritten even
  // when blank, the other three only when filled in.
  ApplyWidgetPositionForm(&next, form.position_side, form.position_right, form.position_left, form.position_bottom,
                          form.position_panel_bottom);
  if (!form.identity_verify.empty()) next["identity_verify"] = NormalizeIdentityVerifyMode(form.identity_verify);
  settings = std::move(next);
  return Status::Ok();
}

// Splits the text at line feeds, trims each line and skips blank ones, so "one", an empty line and
// " two" give ["one","two"]. Blank input gives an empty array. Order and duplicates are kept.
std::string AllowedDomainsToJSON(std::string_view text) {
  std::string_view all = text::TrimSpace(text);
  nlohmann::json lines = nlohmann::json::array();
  while (!all.empty()) {
    const std::size_t end = all.find('\n');
    const std::string_view line = text::TrimSpace(all.substr(0, end));
    if (!line.empty()) lines.push_back(std::string(line));
    // Without this break the last line would loop for ever: npos + 1 wraps to 0, and nothing would
    // be removed from `all`.
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return json::Dump(lines);
}

int64_t SiteLimitFromMaxSites(const std::optional<DbValue>& max_sites) {
  const int64_t value = ValueInt(max_sites);
  // Zero and negative values mean that no limit of the owner's own is set, so they cannot be used
  // to forbid sites altogether.
  return value > 0 ? value : kDefaultSiteLimit;
}

int64_t SiteLimitForUser(Database& db, int64_t user_id) {
  Result<std::optional<DbValue>> value = LoadOwnerMaxSites(db, user_id);
  // A failed read counts as no value and gives the default limit. The figure serves for display in
  // the listing; CreateSite reads its own under the lock.
  return SiteLimitFromMaxSites(value.ok() ? *value : std::nullopt);
}

Result<nlohmann::ordered_json> PersistSite(Database& db, int64_t user_id, int64_t site_id,
                                           const SiteFormInput& input, int64_t now) {
  const std::string name = SanitizePlainText(input.name);
  // The test runs on the sanitised name, so a name that has nothing left after sanitising is
  // refused as well. It comes before any database access.
  if (name.empty()) return Refusal(kSiteErrNameRequired);
  // An id of 0 stands for a site that does not exist yet.
  if (site_id != 0) return UpdateSite(db, user_id, site_id, input, name, now);
  return CreateSite(db, user_id, input, name, now);
}

Status DeleteSite(Database& db, int64_t user_id, int64_t site_id, int64_t now) {
  // The row is loaded before it is marked deleted, because its site_key is needed afterwards to
  // remove the cache record.
  Result<std::optional<DbRow>> site = LoadOwnedActiveSite(db, user_id, site_id);
  if (!site.ok()) {
    log::Info("[site delete] " + site.error().message);
    return Refusal(kSiteErrDeleteFailed);
  }
  if (!site->has_value()) return Refusal(kSiteErrNotFound);
  Result<int64_t> updated = MarkOwnedSiteDeleted(db, user_id, site_id, now);
  if (!updated.ok()) {
    log::Info("[site delete] " + updated.error().message);
    return Refusal(kSiteErrDeleteFailed);
  }
  // A failure is logged there; the site is deleted either way and the widget
  // API no longer serves a record whose row is inactive.
  (void)DeleteSiteWidgetCache(RowText(**site, "site_key"));
  return Status::Ok();
}

Result<std::string> RotateSiteSecret(Database& db, int64_t user_id, int64_t site_id, int64_t now) {
  std::string secret = GenerateSiteSecret();
  Result<int64_t> updated = UpdateOwnedActiveSiteSecret(db, user_id, site_id, secret, now);
  if (!updated.ok()) {
    log::Info("[site rotate] " + updated.error().message);
    return Refusal(kSiteErrRotateFailed);
  }
  // A fresh secret always differs from the stored one, so no changed row
  // means the site was deleted meanwhile: the secret was not stored.
  if (*updated == 0) return Refusal(kSiteErrNotFound);
  Result<std::optional<DbRow>> row = RefreshActiveSiteCache(db, user_id, site_id);
  // A failed refresh is only logged. The new secret is already stored at this point, so the owner
  // has to receive it.
  if (!row.ok()) log::Info("[site rotate] " + row.error().message);
  return secret;
}

Result<std::optional<DbRow>> RefreshActiveSiteCache(Database& db, int64_t user_id, int64_t site_id) {
  const std::shared_ptr<DbPool> pool = db.Pool();
  if (!pool) {
    // Without a pool there is no lock to take: read and write as they come.
    Result<std::optional<DbRow>> row = LoadOwnedActiveSite(db, user_id, site_id);
    if (row.ok() && row->has_value()) SyncSiteWidgetCache(**row);
    return row;
  }
  std::optional<DbRow> found;
  Status st = pool->WithTransaction([&](DbConn& conn) -> Status {
    Result<std::optional<DbRow>> row = LoadOwnedActiveSiteForUpdate(conn, user_id, site_id);
    if (!row.ok()) return row.error();
    found = std::move(*row);
    // The cache is written while the transaction still holds the row. Two refreshes of one site
    // thus write in the order in which they read, and an older row cannot replace a newer one in
    // the cache.
    if (found) SyncSiteWidgetCache(*found);
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return found;
}

// Gives the current row for the embed page. On a database error it falls back to the row the
// caller already has; when the read works but finds no site, the result is empty and `resolved` is
// not used.
std::optional<DbRow> EmbedSiteRow(Database& db, int64_t user_id, int64_t site_id, const DbRow& resolved) {
  Result<std::optional<DbRow>> row = RefreshActiveSiteCache(db, user_id, site_id);
  if (!row.ok()) {
    log::Info("[site embed] " + row.error().message);
    return resolved;
  }
  return std::move(*row);
}

Result<OwnerSiteListing> ListOwnerSites(Database& db, int64_t user_id, int64_t now) {
  constexpr int64_t kSecondsPerDay = 86400;
  // Rounds down to the start of the UTC day, given a time in Unix seconds: for now = 200000 the
  // remainder is 27200, and the day starts at 172800.
  Result<std::vector<DbRow>> rows = LoadOwnerSiteList(db, user_id, now - now % kSecondsPerDay);
  if (!rows.ok()) return rows.error();
  OwnerSiteListing out;
  out.max_sites = SiteLimitForUser(db, user_id);
  for (DbRow& row : *rows) {
    // This must come before SiteListRow, which copies site_ref from the row and does not compute
    // it.
    AttachSiteRef(row);
    nlohmann::json item = SiteListRow(row, now);
    if (item["widget_connected"].get<bool>()) ++out.connected;
    if (item["active_session_count"].get<int64_t>() > 0) ++out.active;
    out.sites.push_back(std::move(item));
    // sites and payloads are filled in the same pass, so entry i of both belongs to the same site.
    // The conversion to plain json keeps the keys sorted, as that type orders them itself.
    out.payloads.push_back(nlohmann::json(*SiteRowToPayload(row, RowInt(row, "session_count"))));
  }
  out.total = static_cast<int64_t>(rows->size());
  return out;
}

}  // namespace quendal
