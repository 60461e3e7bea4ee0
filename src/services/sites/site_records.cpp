#include "services/sites/site_records.h"

#include <memory>
#include <utility>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_types.h"
#include "infra/db/row_reader.h"
#include "services/common/plaintext.h"
#include "services/sites/site_keys.h"
#include "services/sites/site_payload.h"
#include "services/common/utf8_runes.h"
#include "services/visitors/visitor_identity.h"
#include "services/sites/widget_cache.h"
#include "services/sites/widget_config.h"

namespace quendal {
namespace {

Error Refusal(std::string_view key) { return Error{std::string(key)}; }

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

bool IsButtonType(std::string_view type) { return type == "text" || type == "icon"; }

// The active row of the owner's site, every column; the second form also
// locks the row until the transaction ends.
constexpr std::string_view kActiveSiteSQL = "SELECT * FROM qd_sites WHERE id = ? AND user_id = ? AND status = 1 LIMIT 1";
constexpr std::string_view kActiveSiteForUpdateSQL =
    "SELECT * FROM qd_sites WHERE id = ? AND user_id = ? AND status = 1 LIMIT 1 FOR UPDATE";

// The site's payload after a save; the cache is rewritten on the way.
Result<nlohmann::ordered_json> SavedPayload(Database& db, int64_t user_id, int64_t site_id, std::string_view log_tag,
                                            std::string_view failure) {
  Result<std::optional<DbRow>> row = RefreshActiveSiteCache(db, user_id, site_id);
  if (!row.ok()) {
    log::Info(std::string(log_tag) + " " + row.error().message);
    return Refusal(failure);
  }
  if (!row->has_value()) return Refusal(kSiteErrNotFound);
  return *SiteRowToPayload(**row, 0);
}

Result<nlohmann::ordered_json> UpdateSite(Database& db, int64_t user_id, int64_t site_id, const SiteFormInput& input,
                                          const std::string& name) {
  constexpr std::string_view kTag = "[site update]";
  Result<std::optional<DbRow>> stored = db.GetRowPrepared(
      "SELECT id, widget_config FROM qd_sites WHERE id = ? AND user_id = ? AND status = 1 LIMIT 1", {site_id, user_id});
  if (!stored.ok()) {
    log::Info(std::string(kTag) + " " + stored.error().message);
    return Refusal(kSiteErrSaveFailed);
  }
  const bool found = stored->has_value();

  nlohmann::json settings = WidgetConfigJSON(found ? RowText(**stored, "widget_config") : "");
  if (Status st = ApplySiteWidgetForm(settings, input.widget); !st.ok()) return st.error();
  if (!found) return Refusal(kSiteErrNotFound);

  const int64_t now = ChatNow();
  Result<int64_t> updated = db.UpdatePrepared(
      "UPDATE qd_sites SET name = ?, allowed_domains = ?, widget_config = ?, updated_at = ?,"
      " notify_config = CASE WHEN notify_config IS NULL OR notify_config REGEXP '^[[:space:]]*$' THEN '{}'"
      " ELSE notify_config END"
      " WHERE id = ? AND user_id = ? AND status = 1",
      {name, AllowedDomainsToJSON(input.allowed_domains), json::Dump(settings), now, site_id, user_id});
  if (!updated.ok()) {
    log::Info(std::string(kTag) + " " + updated.error().message);
    return Refusal(kSiteErrSaveFailed);
  }
  return SavedPayload(db, user_id, site_id, kTag, kSiteErrSaveFailed);
}

Result<nlohmann::ordered_json> CreateSite(Database& db, int64_t user_id, const SiteFormInput& input,
                                          const std::string& name) {
  constexpr std::string_view kTag = "[site create]";
  nlohmann::json settings = WidgetConfigJSON("");
  if (Status st = ApplySiteWidgetForm(settings, input.widget); !st.ok()) return st.error();

  const std::shared_ptr<DbPool> pool = db.Pool();
  if (!pool) {
    log::Info(std::string(kTag) + " no database pool");
    return Refusal(kSiteErrCreateFailed);
  }
  const int64_t now = ChatNow();
  const std::string widget_config = json::Dump(settings);
  const std::string allowed_domains = AllowedDomainsToJSON(input.allowed_domains);
  bool over_limit = false;
  int64_t new_id = 0;
  Status st = pool->WithTransaction([&](DbConn& conn) -> Status {
    // The owner's row lock makes creates of one owner wait for each other,
    // so each one counts the sites of those before it.
    Result<std::optional<DbValue>> max_sites =
        conn.GetOnePrepared("SELECT max_sites FROM qd_users WHERE id = ? LIMIT 1 FOR UPDATE", {user_id});
    if (!max_sites.ok()) return max_sites.error();
    Result<std::optional<DbValue>> count =
        conn.GetOnePrepared("SELECT COUNT(*) FROM qd_sites WHERE user_id = ? AND status = 1", {user_id});
    if (!count.ok()) return count.error();
    if (ValueInt(*count) >= SiteLimitFromMaxSites(*max_sites)) {
      over_limit = true;
      return Error{"site limit reached"};
    }
    Result<int64_t> id = conn.InsertPrepared(
        "INSERT INTO qd_sites (user_id, site_key, site_secret, name, allowed_domains, widget_config, notify_config,"
        " status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, '{}', 1, ?, ?)",
        {user_id, GenerateSiteKey(), GenerateSiteSecret(), name, allowed_domains, widget_config, now, now});
    if (!id.ok()) return id.error();
    new_id = *id;
    return Status::Ok();
  });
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
  nlohmann::json next = settings.is_object() ? settings : WidgetConfigJSON("");
  if (!form.primary_color.empty()) next["primary_color"] = form.primary_color;
  next["widget_locale"] = NormalizeWidgetLocale(form.widget_locale);
  if (!form.welcome_message.empty()) next["welcome_message"] = form.welcome_message;
  if (!form.widget_title.empty()) {
    if (text::RuneCount(form.widget_title) > kSiteWidgetTitleMaxChars) return Refusal(kSiteErrTitleTooLong);
    next["widget_title"] = form.widget_title;
  }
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
  ApplyWidgetPositionForm(&next, form.position_side, form.position_right, form.position_left, form.position_bottom,
                          form.position_panel_bottom);
  if (!form.identity_verify.empty()) next["identity_verify"] = NormalizeIdentityVerifyMode(form.identity_verify);
  settings = std::move(next);
  return Status::Ok();
}

std::string AllowedDomainsToJSON(std::string_view text) {
  std::string_view all = text::TrimSpace(text);
  nlohmann::json lines = nlohmann::json::array();
  while (!all.empty()) {
    const std::size_t end = all.find('\n');
    const std::string_view line = text::TrimSpace(all.substr(0, end));
    if (!line.empty()) lines.push_back(std::string(line));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return json::Dump(lines);
}

int64_t SiteLimitFromMaxSites(const std::optional<DbValue>& max_sites) {
  const int64_t value = ValueInt(max_sites);
  return value > 0 ? value : kDefaultSiteLimit;
}

int64_t SiteLimitForUser(Database& db, int64_t user_id) {
  Result<std::optional<DbValue>> value =
      db.GetOnePrepared("SELECT max_sites FROM qd_users WHERE id = ? LIMIT 1", {user_id});
  return SiteLimitFromMaxSites(value.ok() ? *value : std::nullopt);
}

Result<nlohmann::ordered_json> PersistSite(Database& db, int64_t user_id, int64_t site_id,
                                           const SiteFormInput& input) {
  const std::string name = SanitizePlainText(input.name);
  if (name.empty()) return Refusal(kSiteErrNameRequired);
  if (site_id != 0) return UpdateSite(db, user_id, site_id, input, name);
  return CreateSite(db, user_id, input, name);
}

Status DeleteSite(Database& db, int64_t user_id, int64_t site_id) {
  Result<std::optional<DbValue>> key = db.GetOnePrepared(
      "SELECT site_key FROM qd_sites WHERE id = ? AND user_id = ? AND status = 1 LIMIT 1", {site_id, user_id});
  if (!key.ok()) {
    log::Info("[site delete] " + key.error().message);
    return Refusal(kSiteErrDeleteFailed);
  }
  if (!key->has_value()) return Refusal(kSiteErrNotFound);
  Result<int64_t> updated = db.UpdatePrepared("UPDATE qd_sites SET status = 0, updated_at = ? WHERE id = ? AND user_id = ?",
                                              {ChatNow(), site_id, user_id});
  if (!updated.ok()) {
    log::Info("[site delete] " + updated.error().message);
    return Refusal(kSiteErrDeleteFailed);
  }
  const std::string* site_key = std::get_if<std::string>(&**key);  // a text column
  // A failure is logged there; the site is deleted either way and the widget
  // API no longer serves a record whose row is inactive.
  (void)DeleteSiteWidgetCache(site_key != nullptr ? std::string_view(*site_key) : std::string_view());
  return Status::Ok();
}

Result<std::string> RotateSiteSecret(Database& db, int64_t user_id, int64_t site_id) {
  std::string secret = GenerateSiteSecret();
  Result<int64_t> updated =
      db.UpdatePrepared("UPDATE qd_sites SET site_secret = ?, updated_at = ? WHERE id = ? AND user_id = ? AND status = 1",
                        {secret, ChatNow(), site_id, user_id});
  if (!updated.ok()) {
    log::Info("[site rotate] " + updated.error().message);
    return Refusal(kSiteErrRotateFailed);
  }
  // A fresh secret always differs from the stored one, so no changed row
  // means the site was deleted meanwhile: the secret was not stored.
  if (*updated == 0) return Refusal(kSiteErrNotFound);
  Result<std::optional<DbRow>> row = RefreshActiveSiteCache(db, user_id, site_id);
  if (!row.ok()) log::Info("[site rotate] " + row.error().message);
  return secret;
}

Result<std::optional<DbRow>> RefreshActiveSiteCache(Database& db, int64_t user_id, int64_t site_id) {
  const std::shared_ptr<DbPool> pool = db.Pool();
  if (!pool) {
    // Without a pool there is no lock to take: read and write as they come.
    Result<std::optional<DbRow>> row = db.GetRowPrepared(kActiveSiteSQL, {site_id, user_id});
    if (row.ok() && row->has_value()) SyncSiteWidgetCache(**row);
    return row;
  }
  std::optional<DbRow> found;
  Status st = pool->WithTransaction([&](DbConn& conn) -> Status {
    Result<std::optional<DbRow>> row = conn.GetRowPrepared(kActiveSiteForUpdateSQL, {site_id, user_id});
    if (!row.ok()) return row.error();
    found = std::move(*row);
    if (found) SyncSiteWidgetCache(*found);
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return found;
}

Result<std::vector<DbRow>> LoadOwnerSiteList(Database& db, int64_t user_id, int64_t day_start) {
  return db.GetAllPrepared(
      "SELECT s.*,"
      " (SELECT COUNT(*) FROM qd_sessions ss WHERE ss.site_id = s.id) AS session_count,"
      " (SELECT COUNT(*) FROM qd_sessions ss WHERE ss.site_id = s.id AND ss.status IN (0, 1)) AS active_session_count,"
      " (SELECT COUNT(*) FROM qd_sessions ss WHERE ss.site_id = s.id AND ss.created_at >= ?) AS today_session_count"
      " FROM qd_sites s WHERE s.user_id = ? AND s.status = 1 ORDER BY s.id DESC",
      {day_start, user_id});
}

Result<std::optional<DbRow>> LoadOwnedSiteWithSessionCount(Database& db, int64_t user_id, int64_t site_id) {
  return db.GetRowPrepared(
      "SELECT s.*, (SELECT COUNT(*) FROM qd_sessions ss WHERE ss.site_id = s.id) AS session_count"
      " FROM qd_sites s WHERE s.id = ? AND s.user_id = ? AND s.status = 1 LIMIT 1",
      {site_id, user_id});
}

}  // namespace quendal
