/*
 * Gathers one site's figures for a local calendar day, renders them as Markdown and Telegram HTML,
 * and sends them to the ready channels in parallel. SendSiteDailyReportOnce runs the whole path:
 * it loads the site row, has BuildSiteDailyReport do the counting, and passes the report to
 * SendSiteDailyReport. That function renders the texts once, gives each channel a send of its own,
 * and gathers the outcomes under a mutex. The sends also write event rows through the same
 * Database, so it is used from several threads at once.
 */
#include "services/alerts/daily_report.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "infra/db/row_reader.h"
#include "platform/log.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/alerts/alert_texts.h"
#include "services/alerts/notify_events.h"
#include "services/alerts/site_notify_config.h"
#include "services/chat/chat_types.h"

namespace quendal {
namespace {

// Compared without regard to ASCII case when the Markdown is built.
constexpr std::string_view kActionCardFormat = "actionCard";

// The Unix time of local midnight starting the day `day` (normalised).
int64_t LocalMidnight(int year, int month, int day) {
  // mktime wants years since 1900 and months from 0, so November 2026 goes in as 126 and 10. It
  // also normalises the day: December 32 becomes January 1 of the next year, which lets the caller
  // ask for "day + 1" without knowing the month's length.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Lets the C library work out whether daylight saving time holds at that midnight; a fixed 0
  // would be an hour off in summer where clocks change.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// A failed read and a missing row both give 0, so one bad count does not stop the report; the
// caller cannot tell such a 0 from a real one.
int64_t CountOrZero(Database& db, std::string_view sql, const DbArgs& args) {
  auto value = db.GetOnePrepared(sql, args);
  if (!value.ok() || !value->has_value()) return 0;
  return ValueInt(**value);
}

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

// The range is half-open, from `since` up to but not including `until`. The end is computed as the
// next local midnight, not as `since` plus 86400, because a day on which the clocks change has 23
// or 25 hours. The key is zero-padded and the label is not: "2026-03-05" and "2026年3月5日".
DailyReportDay DailyReportDayRange(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  const int year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;
  char key[48];
  std::snprintf(key, sizeof key, "%04d-%02d-%02d", year, month, day);
  return {.since = LocalMidnight(year, month, day),
          .until = LocalMidnight(year, month, day + 1),
          .day_key = key,
          .day_label = std::to_string(year) + "年" + std::to_string(month) + "月" + std::to_string(day) + "日"};
}

Result<SiteDailyReport> BuildSiteDailyReport(Database& db, const SiteDailyReportInput& in) {
  // The only way this function fails; whatever goes wrong in the queries below shows up as a 0.
  if (in.site_id <= 0 || in.user_id <= 0) return Error{std::string(kErrDailyReportArgs)};
  SiteDailyReport r{.site_id = in.site_id,
                    .site_name = in.site_name,
                    .user_id = in.user_id,
                    .username = in.username,
                    .day = DailyReportDayRange(in.day_of),
                    .notify_config = in.notify_config};
  const int64_t seen = CountOrZero(db, "SELECT widget_last_seen_at FROM qd_sites WHERE id = ? AND user_id = ? AND status = 1",
                                   {in.site_id, in.user_id});
  // A 0 means no stamp or no matching site row, and never counts as connected. A stamp exactly
  // kWidgetAliveSeconds old still does.
  r.widget_connected = seen > 0 && in.now - seen <= kWidgetAliveSeconds;
  // This count and the next describe the moment of the query, whatever day the report covers.
  r.queued_count = CountOrZero(db, "SELECT COUNT(*) FROM qd_sessions WHERE site_id = ? AND status = ?",
                               {in.site_id, SessionStatusQueued});
  r.active_count = CountOrZero(db, "SELECT COUNT(*) FROM qd_sessions WHERE site_id = ? AND status = ?",
                               {in.site_id, SessionStatusActive});
  // With the half-open range a session created exactly at midnight belongs to the new day alone,
  // so consecutive reports neither miss it nor count it twice.
  r.session_count = CountOrZero(
      db, "SELECT COUNT(*) FROM qd_sessions WHERE site_id = ? AND created_at >= ? AND created_at < ?",
      {in.site_id, r.day.since, r.day.until});
  r.visitor_count = CountOrZero(
      db, "SELECT COUNT(*) FROM qd_visitors WHERE site_id = ? AND first_seen_at >= ? AND first_seen_at < ?",
      {in.site_id, r.day.since, r.day.until});
  // The site is found through the session, but the day goes by the message's own time: a message
  // written today in a session opened yesterday counts here, though that session is not in
  // session_count.
  r.message_count = CountOrZero(db,
                                "SELECT COUNT(*) FROM qd_messages m JOIN qd_sessions s ON s.id = m.session_id"
                                " WHERE s.site_id = ? AND m.created_at >= ? AND m.created_at < ?",
                                {in.site_id, r.day.since, r.day.until});
  // Has no day limit: it counts all of the site's visitors with a lead level above 0, not just
  // today's.
  r.lead_tagged =
      CountOrZero(db, "SELECT COUNT(*) FROM qd_visitors WHERE site_id = ? AND lead_level > 0", {in.site_id});
  return r;
}

DailyReportTexts BuildSiteDailyReportMarkdown(const SiteDailyReport& r, std::string_view site_url) {
  const std::string base = TrimTrailingSlashes(text::TrimSpace(site_url));
  DailyReportTexts out;
  out.title = BuildIMNotifyTitle(r.site_name, "日报 · " + r.day.day_label);
  out.stats_url = base + "/user/stats?site_id=" + std::to_string(r.site_id);
  out.button = std::string(kDailyReportButton);
  // Values go in unescaped; the calls below pass only numbers and fixed words.
  auto line = [](std::string_view name, const std::string& value) {
    return "**" + std::string(name) + "**：" + value + "\n\n";
  };
  std::string& md = out.markdown;
  md = "#### 📊 站点数据日报\n\n";
  md += "> **" + r.day.day_label + "** · **" + r.site_name + "** 运营摘要\n\n---\n\n";
  md += line("Widget", r.widget_connected ? "已接入" : "未接入");
  md += line("今日会话", std::to_string(r.session_count));
  md += line("今日新访客", std::to_string(r.visitor_count));
  md += line("今日消息", std::to_string(r.message_count));
  md += line("当前排队 / 进行中", std::to_string(r.queued_count) + " / " + std::to_string(r.active_count));
  md += line("已标记线索", std::to_string(r.lead_tagged));
  const DingTalkCreds ding = ResolveSiteDingTalk(r.notify_config);
  // An action card carries the link on its own button, so the text repeats it only for other
  // formats.
  if (!text::EqualFoldAscii(text::TrimSpace(ding.config.Effective().message_format), kActionCardFormat)) {
    md += "\n\n[" + out.button + "](" + out.stats_url + ")";
  }
  return out;
}

// Works line by line on the report's Markdown: blank lines and "---" are dropped, heading, quote
// and bold marks removed, and the rest escaped, so "**今日会话**：12" becomes "今日会话：12". The marks must
// go before the escaping, which would turn "> " into "&gt; " and hide it from the test.
std::string BuildDailyReportTelegramHTML(std::string_view title, std::string_view markdown) {
  std::string out = "<b>📊 客服数据日报</b>\n\n";
  if (!text::IsBlank(title)) out += EscapeTelegramHTML(title) + "\n\n";
  std::string_view rest = text::TrimSpace(markdown);
  for (;;) {
    const std::size_t nl = rest.find('\n');
    std::string_view raw = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    std::string_view l = text::TrimSpace(raw);
    if (!l.empty() && l != "---") {
      if (l.starts_with("#### ")) l.remove_prefix(5);
      if (l.starts_with("> ")) l.remove_prefix(2);
      std::string plain(l);
      // Each round removes one "**", so the loop ends; a lone "*" stays.
      for (std::size_t at; (at = plain.find("**")) != std::string::npos;) plain.erase(at, 2);
      if (!plain.empty()) out += EscapeTelegramHTML(plain) + "\n";
    }
    // Checked after the line is handled, so a last line without a line break is not lost.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::string(text::TrimSpace(out));
}

DailyReportDelivery SendSiteDailyReport(Database& db, const SiteDailyReport& report,
                                        const DailyReportSendContext& ctx) {
  const DailyReportTexts texts = BuildSiteDailyReportMarkdown(report, ctx.site_url);
  const DingTalkCreds ding = ResolveSiteDingTalk(report.notify_config);
  const FeishuCreds feishu = ResolveSiteFeishu(report.notify_config);
  const TelegramCreds tg = ResolveSiteTelegram(report.notify_config);
  const IMMessage message{
      .title = texts.title, .text = texts.markdown, .url = texts.stats_url, .button_title = texts.button};

  // Guards `out` and `last_error` while the sends run.
  std::mutex mu;
  DailyReportDelivery out;
  std::optional<Status> last_error;
  // The send is an argument of this call and has ended before the body starts, so the lock is
  // never held during network traffic. The event is written after the lock is released as well, so
  // a slow database does not hold up the other channels here.
  auto finish = [&](std::string_view channel, std::string target, const Status& st) {
    {
      std::lock_guard lock(mu);
      if (st.ok()) {
        out.sent.emplace_back(channel);
      } else {
        out.failed.emplace_back(channel);
        // Keeps the error of whichever failed channel finishes last, which need not be the last in
        // the list.
        last_error = st;
      }
    }
    RecordNotifyEvent(db,
                      {.id = report.user_id,
                       .channel = std::string(channel),
                       .event_type = std::string(kNotifyEventDailyReport),
                       .target = std::move(target),
                       .sent = st.ok(),
                       .merged_count = 1,
                       .error = st.ok() ? "" : st.error().message},
                      ctx.now);
  };
  auto wanted = [&](std::string_view channel, bool ready) {
    return ready && !ctx.skip_channels.contains(std::string(channel));
  };
  std::vector<std::function<void()>> sends;
  if (wanted(kNotifyChannelDingTalk, ding.Ready())) {
    // Captures by reference; this holds only because every send has finished before the function
    // returns.
    sends.emplace_back([&] {
      finish(kNotifyChannelDingTalk, DingTalkChannelTarget(ding.webhook),
             SendDingTalkMessage(ctx.env, ding.webhook, ding.secret, ding.config, message));
    });
  }
  if (wanted(kNotifyChannelFeishu, feishu.Ready())) {
    sends.emplace_back([&] {
      finish(kNotifyChannelFeishu, FeishuChannelTarget(feishu.webhook),
             SendFeishuMessage(ctx.env, feishu.webhook, feishu.secret, feishu.config, message));
    });
  }
  if (wanted(kNotifyChannelTelegram, tg.Ready())) {
    sends.emplace_back([&] {
      // The title is left empty because the HTML already contains it.
      const TelegramMessage tm{.title = "",
                               .text = BuildDailyReportTelegramHTML(texts.title, texts.markdown),
                               .url = texts.stats_url,
                               .button_title = texts.button,
                               .force_keyboard = true};
      finish(kNotifyChannelTelegram, TelegramChannelTarget(tg.bot_token, tg.chat_id),
             SendTelegramMessage(ctx.env, tg.bot_token, tg.chat_id, tg.config, tm));
    });
  }
  // Also reached when the ready channels are all in skip_channels.
  if (sends.empty()) {
    out.status = Error{std::string(kErrIMNotifyNotConfigured)};
    return out;
  }
  std::vector<std::thread> helpers;
  // Starts at 1 because the calling thread runs the first send itself: three channels need two
  // helpers, and a single channel needs none.
  for (std::size_t i = 1; i < sends.size(); ++i) {
    try {
      helpers.emplace_back(sends[i]);
    } catch (const std::system_error&) {
      // No thread could be started, so the send runs here: later than planned, but not lost.
      sends[i]();
    }
  }
  sends[0]();
  // Must come before the return and before `last_error` is read: the helpers use this function's
  // locals, and destroying a thread that was not joined ends the program.
  for (auto& h : helpers) h.join();
  // Set even when other channels succeeded, so a caller has to look at `sent` to recognise a
  // partial success.
  if (last_error) out.status = *last_error;
  return out;
}

Status SendSiteDailyReportOnce(Database& db, int64_t site_id, int64_t owner_user_id, const IMSendEnv& env,
                               std::string_view site_url, int64_t now) {
  if (site_id <= 0 || owner_user_id <= 0) return Error{std::string(kErrDailyReportArgs)};
  // Matching the owner as well makes another user's site look like a missing one. The LEFT JOIN
  // keeps a site whose user row is gone.
  auto row = db.GetRowPrepared(
      "SELECT st.name AS name, st.notify_config AS notify_config, u.username AS username"
      " FROM qd_sites st LEFT JOIN qd_users u ON u.id = st.user_id WHERE st.id = ? AND st.user_id = ?",
      {site_id, owner_user_id});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return Error{std::string(kErrDailyReportArgs)};
  // With `day_of` set to `now` the report covers the current day up to this moment.
  Result<SiteDailyReport> report = BuildSiteDailyReport(db, {.site_id = site_id,
                                                              .user_id = owner_user_id,
                                                              .site_name = RowText(**row, "name"),
                                                              .username = RowText(**row, "username"),
                                                              .notify_config = RowText(**row, "notify_config"),
                                                              .day_of = now,
                                                              .now = now});
  if (!report.ok()) {
    // The detail goes to the log, while the caller gets only the fixed error text.
    log::Info("[daily_report] site=" + std::to_string(site_id) + " build: " + report.error().message);
    return Error{std::string(kErrDailyReportBuild)};
  }
  const DailyReportDelivery d =
      SendSiteDailyReport(db, *report, {.env = env, .site_url = std::string(site_url), .now = now});
  // One delivered channel makes the whole call a success; the errors of the others remain only in
  // their event records.
  if (!d.sent.empty()) return Status::Ok();
  return d.status;
}

}  // namespace quendal
