// The forms in which a site reaches its owner's browser: the site payload
// (the one JSON form of a site for the editor, the site API and the alert
// settings page), the safe row map of the site list, the alert badges and
// the readers of the daily-report schedule.
//
// Neither form carries the IM credentials of notify_config or the AI key of
// widget_config: credentials appear only masked, signing secrets only as a
// flag. The site's own secret is in the payload, in full, for its owner.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "infra/db/db_value.h"

namespace quendal {

// Adds "site_ref" (the reference of the row's id) when it can be made.
void AttachSiteRef(DbRow& row);

// Seconds after the last widget ping during which a site counts as connected.
inline constexpr int64_t kSiteConnectedWindowSeconds = 86400;

// Colour shown in the site list when the stored primary_color is empty.
inline constexpr std::string_view kSiteListDefaultColor = "#2563eb";

// When the daily report goes out while a site has not chosen a time.
inline constexpr int kSiteReportDefaultHour = 21;
inline constexpr int kSiteReportDefaultMinute = 30;

// report_daily_hour when it is an hour of the day, else
// kSiteReportDefaultHour (also for no row).
int SiteReportDailyHour(const DbRow* row);
// report_daily_minute when it is a minute of the hour, else
// kSiteReportDefaultMinute (also for no row).
int SiteReportDailyMinute(const DbRow* row);
// "HH:MM" of the two readers above.
std::string SiteReportDailySchedule(const DbRow* row);
// The schedule when report_daily_enabled is not 0, else the text of
// "handlers.stats.not_set" in the current language.
std::string SiteReportDailyLabel(const DbRow* row);

// True when widget_last_seen_at is at least 1 and lies no more than
// kSiteConnectedWindowSeconds before `now`.
bool SiteWidgetConnected(const DbRow& row, int64_t now);
// The same test for a last-seen time.
bool WidgetSeenRecently(int64_t last_seen_at, int64_t now);

// The title and colour under which the site pages list a site: the widget
// settings' widget_title and primary_color; when blank, the text of
// "handlers.sites.default_widget_title" and kSiteListDefaultColor.
struct SiteListLook {
  std::string widget_title;
  std::string primary_color;
};
SiteListLook ReadSiteListLook(const nlohmann::json& settings);

// The alert badges of a notify_config text as objects {label, badge_class,
// clickable} with "channel" first when the badge names one.
nlohmann::ordered_json SiteNotifyChannelsJSON(std::string_view notify_config);

// The payload of a full qd_sites row, a map written with its keys sorted:
// id, site_ref,
// name, site_key, site_secret, identity_verify, allowed_domains (one per
// line), the widget settings primary_color, widget_locale, widget_title,
// welcome_message, send_button_type, send_button_value,
// launcher_button_type, launcher_button_value (stored JSON types kept),
// position_side, position_right/left/bottom ("20" when empty),
// position_panel_bottom, session_count (`session_count`, or the row's
// session_count column when that is 0), the DingTalk, Feishu and Telegram
// flags and masks, each channel's policy, the daily-report schedule,
// report_im_ready, report_im_channels and notify_channels. Nothing for no
// row.
std::optional<nlohmann::ordered_json> SiteRowToPayload(const DbRow* row, int64_t session_count);
inline std::optional<nlohmann::ordered_json> SiteRowToPayload(const DbRow& row, int64_t session_count) {
  return SiteRowToPayload(&row, session_count);
}

// The map of one row of the site list, holding only what the list shows:
// id, site_ref (the row's site_ref, "" without one), name, site_key,
// widget_title (the text of "handlers.sites.default_widget_title" when the
// setting is empty), primary_color (kSiteListDefaultColor when empty),
// widget_connected,
// filter_state ("active" with an open session, else "connected" or
// "not_connected"), session_count, active_session_count,
// today_session_count (the row's counts), notify_channels (maps Channel,
// Label, BadgeClass, Clickable), report_daily_enabled, report_daily_schedule,
// report_daily_label, widget_last_seen_at, created_at and updated_at.
nlohmann::json SiteListRow(const DbRow& row, int64_t now);

}  // namespace quendal
