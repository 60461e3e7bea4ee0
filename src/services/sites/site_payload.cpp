/*
 * Turns database rows of sites into the JSON sent to the owner's browser. SiteRowToPayload builds
 * the full form from the row's columns, its widget_config and its notify_config, while SiteListRow
 * builds the smaller form for the list. Both read numbers through RowSignedInt and the report time
 * through the SiteReportDaily functions, so a column that is missing or out of range gives the
 * same default in each. The list form takes site_ref from the row itself, so AttachSiteRef has to
 * run on the row first; the full form makes its own reference from the id.
 */
#include "services/sites/site_payload.h"

#include <algorithm>

#include <charconv>
#include <utility>
#include <cstdio>
#include <variant>
#include <vector>

#include "infra/i18n/translate.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_types.h"
#include "services/common/opaque_ref.h"
#include "services/sites/site_keys.h"
#include "services/alerts/site_notify_config.h"
#include "services/visitors/visitor_identity.h"
#include "services/sites/widget_config.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

// A row value as a signed integer: integers as they are, text read whole as
// a decimal number with an optional sign; anything else (and a missing key
// or text that is no number) gives `fallback`.
int64_t RowSignedInt(const DbRow* row, std::string_view key, int64_t fallback) {
  if (row == nullptr) return fallback;
  const auto it = row->find(std::string(key));
  if (it == row->end()) return fallback;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return *i;
  // These three types are left to RowInt for conversion, so `fallback` plays no part for them.
  if (std::holds_alternative<uint64_t>(it->second) || std::holds_alternative<double>(it->second) ||
      std::holds_alternative<bool>(it->second)) {
    return RowInt(*row, key);
  }
  const std::string text = RowText(*row, key);
  std::string_view s = text::TrimSpace(text);
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed by hand: " +21
  // " is trimmed, loses its sign and gives 21.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text has to be used up: "21h" stops at the "h" and gives the fallback. A number too
  // large for int64_t sets ec and ends the same way.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return fallback;
  return value;
}

// A position length of the payload: its leading number, `empty` when none.
std::string PositionNumber(const nlohmann::json& settings, const char* key, const char* empty) {
  const auto it = settings.find(key);
  // The unit is dropped for the editor's number field: "24px" gives "24" and "1.5rem" gives "1.5".
  // A missing key and a text such as "auto" have no leading number and both give `empty`.
  const std::string number = CSSValueToNumber(it == settings.end() ? std::string() : WidgetValueText(*it));
  return number.empty() ? empty : number;
}

// A widget setting as stored (its JSON type kept); null when absent.
nlohmann::ordered_json Setting(const nlohmann::json& settings, const char* key) {
  const auto it = settings.find(key);
  return it == settings.end() ? nlohmann::ordered_json() : nlohmann::ordered_json(*it);
}

std::string SettingText(const nlohmann::json& settings, const char* key) {
  const auto it = settings.find(key);
  return it == settings.end() ? std::string() : WidgetValueText(*it);
}

// Works for any policy type with these six fields, which lets the three channels share it. The
// prefix keeps their keys apart in one flat object: "feishu_" gives "feishu_timeout_sec". Note
// that rate_limit_per_minute is written under the shorter key "rate_limit".
template <class Policy>
void AddPolicy(nlohmann::ordered_json& out, const std::string& prefix, const Policy& p) {
  out[prefix + "timeout_sec"] = p.timeout_sec;
  out[prefix + "rate_limit"] = p.rate_limit_per_minute;
  out[prefix + "cooldown_sec"] = p.cooldown_sec;
  out[prefix + "merge_window_sec"] = p.merge_window_sec;
  out[prefix + "takeover_snooze_minutes"] = p.takeover_snooze_minutes;
  out[prefix + "message_format"] = p.message_format;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

void AttachSiteRef(DbRow& row) {
  // When the id cannot be encoded the row is left as it was, and SiteListRow then reads whatever
  // RowText gives for the absent column.
  Result<std::string> ref = EncodeSiteRef(RowInt(row, "id"));
  if (ref.ok() && !ref->empty()) row["site_ref"] = std::move(*ref);
}

int SiteReportDailyHour(const DbRow* row) {
  const int64_t hour = RowSignedInt(row, "report_daily_hour", kSiteReportDefaultHour);
  // The range is tested on the 64-bit value before the cast, so a huge stored number cannot be
  // narrowed into a valid hour. A stored 23 is kept, and 24 gives the default 21.
  return hour >= 0 && hour <= 23 ? static_cast<int>(hour) : kSiteReportDefaultHour;
}

int SiteReportDailyMinute(const DbRow* row) {
  const int64_t minute = RowSignedInt(row, "report_daily_minute", kSiteReportDefaultMinute);
  return minute >= 0 && minute <= 59 ? static_cast<int>(minute) : kSiteReportDefaultMinute;
}

std::string SiteReportDailySchedule(const DbRow* row) {
  char buf[8];
  // Both readers return bounded values of at most two digits, so the text is five characters plus
  // the terminating zero and fits the buffer. Hour 9 and minute 5 give "09:05".
  std::snprintf(buf, sizeof buf, "%02d:%02d", SiteReportDailyHour(row), SiteReportDailyMinute(row));
  return buf;
}

std::string SiteReportDailyLabel(const DbRow* row) {
  if (row != nullptr && RowSignedInt(row, "report_daily_enabled", 0) != 0) return SiteReportDailySchedule(row);
  return T("handlers.stats.not_set");
}

bool WidgetSeenRecently(int64_t last_seen_at, int64_t now) {
  // Zero stands for a widget that was never seen, which is also what a missing column gives. With
  // now = 100000, a ping at 13600 is exactly 86400 seconds old and still counts; one at 13599 does
  // not. A time later than `now` gives a negative age and counts as recent.
  return last_seen_at >= 1 && now - last_seen_at <= kSiteConnectedWindowSeconds;
}

bool SiteWidgetConnected(const DbRow& row, int64_t now) {
  return WidgetSeenRecently(RowSignedInt(&row, "widget_last_seen_at", 0), now);
}

SiteListLook ReadSiteListLook(const nlohmann::json& settings) {
  SiteListLook look{SettingText(settings, "widget_title"), SettingText(settings, "primary_color")};
  // The test is for blank rather than empty, so a title made only of spaces also gets the default.
  // The default title comes from T() and is looked up again on each call.
  if (text::IsBlank(look.widget_title)) look.widget_title = T("handlers.sites.default_widget_title");
  if (text::IsBlank(look.primary_color)) look.primary_color = std::string(kSiteListDefaultColor);
  return look;
}

nlohmann::ordered_json SiteNotifyChannelsJSON(std::string_view notify_config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const SiteNotifyChannelBadge& b : SiteNotifyChannels(notify_config)) {
    nlohmann::ordered_json badge = nlohmann::ordered_json::object();
    if (!b.channel.empty()) badge["channel"] = b.channel;
    badge["label"] = b.label;
    badge["badge_class"] = b.badge_class;
    badge["clickable"] = b.clickable;
    out.push_back(std::move(badge));
  }
  return out;
}

std::optional<nlohmann::ordered_json> SiteRowToPayload(const DbRow* row, int64_t session_count) {
  if (row == nullptr) return std::nullopt;
  const nlohmann::json settings = WidgetConfigJSON(RowText(*row, "widget_config"));
  const std::string notify = RowText(*row, "notify_config");
  const int64_t id = RowSignedInt(row, "id", 0);
  // A failed reference does not fail the payload: site_ref is then an empty string and the other
  // fields are still filled.
  Result<std::string> ref = EncodeSiteRef(id);

  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["id"] = id;
  p["site_ref"] = ref.ok() ? *ref : std::string();
  p["name"] = RowText(*row, "name");
  p["site_key"] = RowText(*row, "site_key");
  p["site_secret"] = RowText(*row, "site_secret");
  p["identity_verify"] = IdentityVerifyModeFromWidgetConfig(settings);
  p["allowed_domains"] = JoinLines(ParseAllowedDomains(RowText(*row, "allowed_domains")));
  for (const char* key : {"primary_color", "widget_locale", "widget_title", "welcome_message", "send_button_type",
                          "send_button_value", "launcher_button_type", "launcher_button_value"}) {
    // A key absent from the settings becomes a JSON null here, not a missing field, so the payload
    // has the same keys for each site.
    p[key] = Setting(settings, key);
  }
  p["position_side"] = Setting(settings, "position");
  p["position_right"] = PositionNumber(settings, "position_right", "20");
  p["position_left"] = PositionNumber(settings, "position_left", "20");
  p["position_bottom"] = PositionNumber(settings, "position_bottom", "20");
  // Unlike the other three lengths, the panel length has no default: an empty string tells the
  // editor that none is set.
  p["position_panel_bottom"] = PositionNumber(settings, "position_panel_bottom", "");
  // A count of 0 means that the caller has none to give, as after a save, and the row's own
  // session_count column is used instead.
  p["session_count"] = session_count != 0 ? session_count : RowSignedInt(row, "session_count", 0);

  const SiteNotifyChannelInfo dingtalk = ParseSiteNotifyDingTalk(notify);
  const SiteNotifyChannelInfo feishu = ParseSiteNotifyFeishu(notify);
  const SiteNotifyTelegramInfo telegram = ParseSiteNotifyTelegram(notify);
  p["dingtalk_enabled"] = dingtalk.enabled;
  p["feishu_enabled"] = feishu.enabled;
  // Only the presence of the webhook and its masked form go out. Keep any new credential field to
  // the same two shapes.
  p["dingtalk_has_webhook"] = !dingtalk.webhook.empty();
  p["feishu_has_webhook"] = !feishu.webhook.empty();
  p["dingtalk_webhook_mask"] = MaskDingTalkWebhook(dingtalk.webhook);
  p["feishu_webhook_mask"] = MaskFeishuWebhook(feishu.webhook);
  p["dingtalk_has_secret"] = dingtalk.has_secret;
  p["feishu_has_secret"] = feishu.has_secret;
  p["telegram_enabled"] = telegram.enabled;
  p["telegram_has_bot_token"] = telegram.has_bot_token;
  p["telegram_has_chat_id"] = telegram.has_chat_id;
  p["telegram_bot_token_mask"] = MaskTelegramBotToken(telegram.bot_token);
  p["telegram_chat_id_mask"] = MaskTelegramChatID(telegram.chat_id);
  AddPolicy(p, "dingtalk_", ParseSiteNotifyDingTalkPolicy(notify));
  AddPolicy(p, "feishu_", ParseSiteNotifyFeishuPolicy(notify));
  AddPolicy(p, "telegram_", ParseSiteNotifyTelegramPolicy(notify));

  const std::vector<std::string> report_channels = SiteDailyReportChannelLabels(notify);
  p["report_daily_enabled"] = RowSignedInt(row, "report_daily_enabled", 0) != 0;
  p["report_daily_hour"] = SiteReportDailyHour(row);
  p["report_daily_minute"] = SiteReportDailyMinute(row);
  p["report_daily_schedule"] = SiteReportDailySchedule(row);
  p["report_daily_label"] = SiteReportDailyLabel(row);
  p["report_im_ready"] = !report_channels.empty();
  p["report_im_channels"] = report_channels;
  p["notify_channels"] = SiteNotifyChannelsJSON(notify);
  // The payload is a map: its keys in sorted order, wherever it is written.
  nlohmann::ordered_json sorted = nlohmann::ordered_json::object();
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // ordered_json keeps the order of insertion, so sorting means building a second object from the
  // sorted keys. The values are moved out of `p`, which must not be read after this loop.
  for (const std::string& key : keys) sorted[key] = std::move(p[key]);
  return sorted;
}

nlohmann::json SiteListRow(const DbRow& row, int64_t now) {
  SiteListLook look = ReadSiteListLook(WidgetConfigJSON(RowText(row, "widget_config")));

  const bool connected = SiteWidgetConnected(row, now);
  const int64_t active_sessions = RowSignedInt(&row, "active_session_count", 0);
  // An open session takes precedence over the last ping, so a site with active sessions is
  // "active" even when its widget has not been seen within the window.
  const char* filter_state = active_sessions > 0 ? "active" : connected ? "connected" : "not_connected";

  nlohmann::json badges = nlohmann::json::array();
  for (const SiteNotifyChannelBadge& b : SiteNotifyChannels(RowText(row, "notify_config"))) {
    // The keys are capitalised here, and Channel is present even when empty, whereas
    // SiteNotifyChannelsJSON uses lower-case keys and leaves an empty channel out. The two forms
    // are not interchangeable for a reader.
    badges.push_back(
        {{"Channel", b.channel}, {"Label", b.label}, {"BadgeClass", b.badge_class}, {"Clickable", b.clickable}});
  }

  // nlohmann::json reads a brace list as an object when each entry is a pair that starts with a
  // string. One entry of another shape would turn the whole result into an array.
  return {
      {"id", RowSignedInt(&row, "id", 0)},
      {"site_ref", RowText(row, "site_ref")},
      {"name", RowText(row, "name")},
      {"site_key", RowText(row, "site_key")},
      {"widget_title", std::move(look.widget_title)},
      {"primary_color", std::move(look.primary_color)},
      {"widget_connected", connected},
      {"filter_state", filter_state},
      {"session_count", RowSignedInt(&row, "session_count", 0)},
      {"active_session_count", active_sessions},
      {"today_session_count", RowSignedInt(&row, "today_session_count", 0)},
      {"notify_channels", std::move(badges)},
      {"report_daily_enabled", RowSignedInt(&row, "report_daily_enabled", 0) != 0},
      {"report_daily_schedule", SiteReportDailySchedule(&row)},
      {"report_daily_label", SiteReportDailyLabel(&row)},
      {"widget_last_seen_at", RowSignedInt(&row, "widget_last_seen_at", 0)},
      {"created_at", RowSignedInt(&row, "created_at", 0)},
      {"updated_at", RowSignedInt(&row, "updated_at", 0)},
  };
}

}  // namespace quendal
