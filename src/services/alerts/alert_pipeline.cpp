/*
 * Decides when a visitor's message becomes an IM alert, and sends it to the site's ready channels.
 * NotifyVisitorMessage queues a job, and a worker runs Route, which announces a new session at
 * once or hands the message to EnqueueChannel per channel. That sends directly or gathers messages
 * in a bucket; the timer thread queues a flush when the bucket is due, and Flush passes the merged
 * result to Deliver. Deliver reads the session afresh and checks the gate again before sending.
 * merge_mu_ guards the buckets, their due times, the last-sent table and the stop flag.
 */
#include "services/alerts/alert_pipeline.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "infra/db/row_reader.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/alerts/agent_links.h"
#include "services/alerts/alert_texts.h"
#include "services/alerts/notify_events.h"
#include "services/alerts/site_notify_config.h"
#include "services/alerts/site_notify_settings.h"
#include "services/chat/chat_types.h"
#include "services/common/text_snippet.h"

namespace quendal {
namespace {

// Snooze minutes of an alert when the channel's setting is below 1.
constexpr int64_t kDefaultSnoozeMinutes = 5;
// Leading characters of a visitor token that label a nameless visitor.
constexpr std::size_t kVisitorTokenLabelChars = 8;
// An entry of the last-sent table older than this can no longer hold an
// alert back on any channel.
constexpr int64_t kLongestCooldownSeconds = kNotifyCooldownRange.max;
// Seconds between two sweeps of the last-sent table.
constexpr int64_t kLastSentSweepSeconds = 60;

// Route needs no names, so this reads less than kDeliveryRowSQL. Both must select the columns that
// GatePasses and RowIsNewSession read.
constexpr std::string_view kSessionRowSQL =
    "SELECT s.id AS id, s.status AS status, s.agent_id AS agent_id, s.source_url AS source_url,"
    " s.im_snooze_until AS im_snooze_until, s.last_agent_notify_at AS last_agent_notify_at,"
    " st.user_id AS owner_id, st.notify_config AS notify_config"
    " FROM qd_sessions s JOIN qd_sites st ON st.id = s.site_id WHERE s.id = ?";

// The site is an inner join, so a session without one gets no alert. Visitor and agent are outer
// joins, since a session may have neither and must still be delivered.
constexpr std::string_view kDeliveryRowSQL =
    "SELECT s.id AS id, s.status AS status, s.agent_id AS agent_id, s.source_url AS source_url,"
    " s.im_snooze_until AS im_snooze_until, s.last_agent_notify_at AS last_agent_notify_at,"
    " st.user_id AS owner_id, st.notify_config AS notify_config, st.name AS site_name,"
    " v.name AS visitor_name, v.visitor_token AS visitor_token, u.username AS agent_username"
    " FROM qd_sessions s JOIN qd_sites st ON st.id = s.site_id"
    " LEFT JOIN qd_visitors v ON v.id = s.visitor_id LEFT JOIN qd_users u ON u.id = s.agent_id"
    " WHERE s.id = ?";

struct Channels {
  DingTalkCreds dingtalk;
  FeishuCreds feishu;
  TelegramCreds telegram;
};

Channels ResolveChannels(const DbRow& row) {
  const std::string config = RowText(row, "notify_config");
  return {ResolveSiteDingTalk(config), ResolveSiteFeishu(config), ResolveSiteTelegram(config)};
}

// Session 12 on DingTalk gives "12:" followed by the channel name. TimerLoop splits the key at the
// first colon and ForgetSession matches on the part up to it, so the format must stay the same in
// all three.
std::string BucketKey(int64_t session_id, std::string_view channel) {
  return std::to_string(session_id) + ":" + std::string(channel);
}

// A failed query and a missing row look the same to the callers, which then give up on the alert.
std::optional<DbRow> ReadRow(Database& db, std::string_view sql, int64_t session_id) {
  auto row = db.GetRowPrepared(sql, {session_id});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  return std::move(**row);
}

// Closed, or the person responsible has a console open.
bool ShouldSkipNotify(const DbRow& row, const Hub& hub) {
  const int64_t status = RowInt(row, "status");
  if (status == SessionStatusClosed) return true;
  const int64_t agent = RowInt(row, "agent_id");
  // An active session with an agent asks about that agent alone. A queued or unassigned one falls
  // through to the site's owner.
  if (status == SessionStatusActive && agent > 0) return hub.IsAgentOnline(agent);
  return hub.IsAgentOnline(RowInt(row, "owner_id"));
}

// Called in Route and again in Deliver, because the session may be closed or snoozed, or an agent
// come online, while a message waits in a bucket.
bool GatePasses(const DbRow& row, const Channels& ch, const Hub& hub, int64_t now) {
  if (!SiteIMChannelsReady(ch.dingtalk, ch.feishu, ch.telegram)) return false;
  const int64_t id = RowInt(row, "id");
  if (ShouldSkipNotify(row, hub)) {
    log::Debug("[im_notify] skip session=" + std::to_string(id) + " agent online");
    return false;
  }
  const int64_t snooze = RowInt(row, "im_snooze_until");
  // A snooze ending exactly now no longer holds the alert back.
  if (snooze > now) {
    log::Debug("[im_notify] skip session=" + std::to_string(id) + " im snooze until " + std::to_string(snooze));
    return false;
  }
  return true;
}

bool RowIsNewSession(const DbRow& row) {
  return RowInt(row, "status") == SessionStatusQueued && RowInt(row, "last_agent_notify_at") == 0;
}

// Marks the session as alerted before a new-session alert goes out, so that
// a message arriving during the sends is merged instead of announcing the
// session a second time. True for the one caller that marked it.
bool ClaimNewSessionAlert(Database& db, int64_t session_id, int64_t now) {
  // The condition on 0 lets the database pick one winner among concurrent callers. The stored time
  // is raised to at least 1, since writing 0 would leave the session looking unannounced. A failed
  // update counts as not claimed.
  auto changed = db.UpdatePrepared(
      "UPDATE qd_sessions SET last_agent_notify_at = ? WHERE id = ? AND last_agent_notify_at = 0",
      {std::max<int64_t>(now, 1), session_id});
  return changed.ok() && *changed > 0;
}

int64_t SnoozeMinutes(int64_t configured) { return configured < 1 ? kDefaultSnoozeMinutes : configured; }

}  // namespace

// Waits the merge window, or longer when the cooldown has more left. With window 10, cooldown 60
// and last 100, a message at 120 has 40 seconds of cooldown left and waits 40; at 155 just 5 are
// left, so it waits the 10. The result is at least 1.
int64_t MergeDelaySeconds(int64_t merge_window, int64_t cooldown, int64_t last, int64_t now) {
  int64_t delay = merge_window;
  if (last > 0 && cooldown - (now - last) > merge_window) delay = cooldown - (now - last);
  return delay <= 0 ? 1 : delay;
}

// A name that is not blank wins. Otherwise a token longer than 8 characters lends its first 8, so
// "a1b2c3d4e5f6" is labelled with "a1b2c3d4"; a shorter one is not shown at all.
std::string AlertVisitorLabel(std::string_view name, std::string_view visitor_token) {
  const std::string_view trimmed = text::TrimSpace(name);
  if (!trimmed.empty()) return std::string(trimmed);
  if (visitor_token.size() > kVisitorTokenLabelChars) {
    return "访客 " + std::string(visitor_token.substr(0, kVisitorTokenLabelChars));
  }
  return "访客";
}

AlertPipeline::AlertPipeline(AlertPipelineDeps deps)
    : deps_(std::move(deps)),
      jobs_({.threads = kAlertWorkers, .capacity = kAlertQueueJobs, .name = "im_notify"}, [this](Job& job) { Run(job); }) {
  // Started in the body, after jobs_ has been built, because the timer thread pushes into that
  // queue.
  timer_ = std::thread([this] { TimerLoop(); });
}

// Merges still waiting are not sent: TimerLoop looks at the stop flag before it looks at due
// entries.
AlertPipeline::~AlertPipeline() {
  {
    std::lock_guard lock(merge_mu_);  // pairs with the timer's wait
    stopping_ = true;
  }
  timer_cv_.notify_all();
  // The timer thread uses jobs_ and the merge tables, so it has to end before the members are
  // destroyed.
  timer_.join();
}

// Does no database work or sending itself; the caller just queues. When the queue refuses the job
// the alert is lost, and a line is logged if TakeDropReport has a count to give.
void AlertPipeline::NotifyVisitorMessage(int64_t session_id, std::string text, bool is_new_session) {
  if (session_id <= 0) return;
  if (!Enqueue({.session_id = session_id, .text = std::move(text), .is_new_session = is_new_session})) {
    if (const std::size_t dropped = jobs_.TakeDropReport()) {
      log::Info("[im_notify] queue full, " + std::to_string(dropped) + " alerts dropped, the last of session " +
                std::to_string(session_id));
    }
  }
}

// For callers that already hold the site's configuration: a site without a ready channel takes no
// place in the queue. The configuration is read again from the database when the job runs.
void AlertPipeline::NotifyVisitorMessage(int64_t session_id, std::string text, bool is_new_session,
                                         std::string_view notify_config) {
  if (!SiteIMChannelsReady(ResolveSiteDingTalk(notify_config), ResolveSiteFeishu(notify_config),
                           ResolveSiteTelegram(notify_config))) {
    return;
  }
  NotifyVisitorMessage(session_id, std::move(text), is_new_session);
}

bool AlertPipeline::Enqueue(Job job) {
  // Numbers jobs in the order they were queued. Workers may finish out of order, and
  // EnqueueChannel uses the number to tell which text is newer.
  job.seq = ++next_seq_;
  return jobs_.Push(std::move(job));
}

// An empty flush_channel marks a visitor's message, a filled one a due bucket. The shared pointer
// keeps the database alive for the whole job, as the functions below take it by reference.
void AlertPipeline::Run(const Job& job) {
  const std::shared_ptr<Database> db = deps_.database ? deps_.database() : nullptr;
  if (!db) return;
  if (job.flush_channel.empty()) {
    Route(*db, job);
  } else {
    Flush(*db, job.session_id, job.flush_channel);
  }
}

// Sleeps until the earliest due time, at most a second at a stretch, and turns one due entry per
// round into a flush job. The loop goes back to its checks after every wait, so spurious wake-ups
// do no harm.
void AlertPipeline::TimerLoop() {
  std::unique_lock lock(merge_mu_);
  for (;;) {
    if (stopping_) return;
    if (due_.empty()) {
      timer_cv_.wait_for(lock, std::chrono::seconds(1));
      continue;
    }
    const auto first = due_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      timer_cv_.wait_until(lock, std::min(first->first, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
      continue;
    }
    // Copied before the erase, which destroys the entry that first points to.
    const std::string key = first->second;
    due_.erase(first);
    const std::size_t colon = key.find(':');
    Job job{.session_id = std::stoll(key.substr(0, colon)), .flush_channel = key.substr(colon + 1)};
    // Released while pushing, so workers that need the merge tables are not held up by the queue.
    // The bucket stays in place meanwhile, and messages arriving before the flush still join it.
    lock.unlock();
    if (!Enqueue(std::move(job))) {
      lock.lock();
      buckets_.erase(key);  // nobody will flush it now
      lock.unlock();
      log::Info("[im_notify] queue full, merged alert dropped " + key);
    }
    lock.lock();
  }
}

// Tries the new-session announcement first. Deliver returns false only when it could not claim
// that announcement, and then the message goes on to be merged like any later one.
void AlertPipeline::Route(Database& db, const Job& job) {
  if (job.is_new_session && Deliver(db, job.session_id, job.text, 1, true, "")) return;
  std::optional<DbRow> row = ReadRow(db, kSessionRowSQL, job.session_id);
  if (!row) return;
  const Channels ch = ResolveChannels(*row);
  const int64_t now = deps_.now();
  if (RowInt(*row, "status") == SessionStatusClosed) ForgetSession(job.session_id);
  if (!GatePasses(*row, ch, deps_.hub, now)) return;
  if (RowIsNewSession(*row)) {
    if (Deliver(db, job.session_id, job.text, 1, true, "")) return;
    // The row read earlier still shows no alert time. Reading it again picks up the time the other
    // delivery wrote, which the cooldown below starts from.
    row = ReadRow(db, kSessionRowSQL, job.session_id);  // announced meanwhile: merge instead
    if (!row) return;
  }
  // One value serves all channels: it is the fallback for a channel that has no entry in the
  // last-sent table.
  const int64_t row_last = RowInt(*row, "last_agent_notify_at");
  if (ch.dingtalk.Ready()) {
    const DingTalkSiteConfig p = ch.dingtalk.config.Effective();
    EnqueueChannel(db, job, kNotifyChannelDingTalk, p.merge_window_sec, p.cooldown_sec, row_last);
  }
  if (ch.feishu.Ready()) {
    const FeishuSiteConfig p = ch.feishu.config.Effective();
    EnqueueChannel(db, job, kNotifyChannelFeishu, p.merge_window_sec, p.cooldown_sec, row_last);
  }
  if (ch.telegram.Ready()) {
    const TelegramSiteConfig p = ch.telegram.config.Effective();
    EnqueueChannel(db, job, kNotifyChannelTelegram, p.merge_window_sec, p.cooldown_sec, row_last);
  }
}

// Without a merge window the message is sent at once or, inside the cooldown, not at all. With
// one, it joins the bucket of its session and channel, and the first message of a bucket sets the
// time at which it is flushed.
void AlertPipeline::EnqueueChannel(Database& db, const Job& job, std::string_view channel, int64_t merge_window,
                                   int64_t cooldown, int64_t row_last_notify) {
  const int64_t session_id = job.session_id;
  const std::string& text = job.text;
  const int64_t now = deps_.now();
  int64_t last = LastSent(session_id, channel);
  // The table is held in memory, so it is empty after a restart and loses old entries to the
  // sweep; the time stored with the session stands in.
  if (last <= 0) last = row_last_notify;
  if (merge_window <= 0) {
    if (last <= 0 || now - last >= cooldown) Deliver(db, session_id, text, 1, false, channel);
    return;
  }
  const int64_t delay = MergeDelaySeconds(merge_window, cooldown, last, now);
  const std::string key = BucketKey(session_id, channel);
  bool dropped = false;
  {
    std::lock_guard lock(merge_mu_);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
      // The limit applies to new buckets only. A message whose bucket already exists is merged
      // even when the table is full.
      if (buckets_.size() >= kAlertPendingMerges) {
        dropped = true;
      } else {
        it = buckets_.emplace(key, Bucket{}).first;
        // Scheduled once, when the bucket is created, so a steady stream of messages cannot push
        // the alert further out. Each second of delay lasts deps_.merge_second.
        due_.emplace(std::chrono::steady_clock::now() + deps_.merge_second * delay, key);
      }
    }
    if (!dropped) {
      ++it->second.count;
      // Keeps the text of the latest queued message: if job 8 is handled before job 7, job 7
      // raises the count and leaves the snippet of 8 in place.
      if (job.seq > it->second.snippet_seq) {
        it->second.snippet = text;
        it->second.snippet_seq = job.seq;
      }
    }
  }
  if (dropped) {
    log::Info("[im_notify] too many merges pending, alert dropped " + key);
    return;
  }
  timer_cv_.notify_all();
}

// Takes the bucket out under the lock and sends after releasing it. A message arriving during the
// send opens a new bucket with its own due time.
void AlertPipeline::Flush(Database& db, int64_t session_id, const std::string& channel) {
  Bucket bucket;
  {
    std::lock_guard lock(merge_mu_);
    auto it = buckets_.find(BucketKey(session_id, channel));
    if (it == buckets_.end()) return;
    bucket = std::move(it->second);
    buckets_.erase(it);
  }
  Deliver(db, session_id, bucket.snippet, std::max<int64_t>(bucket.count, 1), false, channel);
}

// An empty channel means every ready channel, a named one just that channel. True means the
// message is dealt with, also when the gate held it back or the session could not be read; false
// asks Route to merge it instead.
bool AlertPipeline::Deliver(Database& db, int64_t session_id, const std::string& text, int64_t merged_count,
                            bool is_new_session, std::string_view channel) {
  const std::optional<DbRow> row = ReadRow(db, kDeliveryRowSQL, session_id);
  if (!row) return true;
  const Channels ch = ResolveChannels(*row);
  const int64_t owner = RowInt(*row, "owner_id");
  const int64_t now = deps_.now();
  if (RowInt(*row, "status") == SessionStatusClosed) ForgetSession(session_id);
  if (!GatePasses(*row, ch, deps_.hub, now)) return true;

  bool new_session = is_new_session || RowIsNewSession(*row);
  // A flush that loses the claim still has messages to report, so it goes on as an ordinary
  // new-message alert. An unnamed channel means Route is calling and can merge.
  if (new_session && !ClaimNewSessionAlert(db, session_id, now)) {
    if (channel.empty()) return false;  // another delivery announced the session already
    new_session = false;
  }
  const int64_t agent = RowInt(*row, "agent_id");
  // The links log in the assigned agent, or the site's owner while nobody is assigned.
  const int64_t link_user = agent >= 1 ? agent : owner;
  const std::string label = AlertVisitorLabel(RowText(*row, "visitor_name"), RowText(*row, "visitor_token"));
  const std::string snippet = TruncateSnippet(text, kAlertSnippetRunes);
  const std::string site_name(text::TrimSpace(RowText(*row, "site_name")));
  const std::string source_url = RowText(*row, "source_url");
  const std::string agent_name = RowText(*row, "agent_username");
  // A new-session alert reports one message whatever the bucket held.
  const int64_t count = new_session || merged_count < 1 ? 1 : merged_count;
  const std::string_view event = new_session ? kNotifyEventNewSession : kNotifyEventNewMessage;

  // Called inside each channel's send, since the links carry the channel's name and every call
  // stores two new tokens, one to accept and one to snooze.
  auto facts = [&](int64_t snooze_minutes, std::string_view from) {
    return AlertFacts{.site_name = site_name,
                      .visitor_label = label,
                      .source_url = source_url,
                      .agent_name = agent_name,
                      .message_count = count,
                      .snippet = snippet,
                      .snooze_minutes = snooze_minutes,
                      .accept_link = BuildAgentDeepLink(db, session_id, link_user, "accept", from, now),
                      .snooze_link = BuildAgentDeepLink(db, session_id, link_user, "snooze", from, now),
                      .now = now};
  };

  std::vector<std::string_view> chosen;
  // The closures capture this function's locals by reference. That holds only because every helper
  // thread is joined before the function returns.
  std::vector<std::function<void()>> sends;
  auto wanted = [&](std::string_view name, bool ready) { return ready && (channel.empty() || channel == name); };
  if (wanted(kNotifyChannelDingTalk, ch.dingtalk.Ready())) {
    chosen.push_back(kNotifyChannelDingTalk);
    sends.emplace_back([&] {
      const AlertFacts f = facts(SnoozeMinutes(ch.dingtalk.config.takeover_snooze_minutes), kNotifyChannelDingTalk);
      const IMTitledText t = new_session ? BuildNewSessionMarkdown(f) : BuildNewMessageMarkdown(f);
      const Status st = SendDingTalkMessage(
          deps_.send_env(), ch.dingtalk.webhook, ch.dingtalk.secret, ch.dingtalk.config,
          {.title = t.title, .text = t.text, .url = f.accept_link, .button_title = std::string(kAlertButtonTitle)});
      RecordIMSendResult(db, session_id, kNotifyChannelDingTalk, event, DingTalkChannelTarget(ch.dingtalk.webhook),
                         st, count, now);
    });
  }
  if (wanted(kNotifyChannelFeishu, ch.feishu.Ready())) {
    chosen.push_back(kNotifyChannelFeishu);
    sends.emplace_back([&] {
      const AlertFacts f = facts(SnoozeMinutes(ch.feishu.config.takeover_snooze_minutes), kNotifyChannelFeishu);
      const IMTitledText t = new_session ? BuildNewSessionMarkdown(f) : BuildNewMessageMarkdown(f);
      const Status st = SendFeishuMessage(
          deps_.send_env(), ch.feishu.webhook, ch.feishu.secret, ch.feishu.config,
          {.title = t.title, .text = t.text, .url = f.accept_link, .button_title = std::string(kAlertButtonTitle)});
      RecordIMSendResult(db, session_id, kNotifyChannelFeishu, event, FeishuChannelTarget(ch.feishu.webhook), st,
                         count, now);
    });
  }
  if (wanted(kNotifyChannelTelegram, ch.telegram.Ready())) {
    chosen.push_back(kNotifyChannelTelegram);
    sends.emplace_back([&] {
      // Unlike the other two channels, Telegram gets HTML text and a second button for the snooze
      // link, whose caption shows the same number of minutes as the text.
      const int64_t minutes = SnoozeMinutes(ch.telegram.config.takeover_snooze_minutes);
      const AlertFacts f = facts(minutes, kNotifyChannelTelegram);
      const std::string html = new_session ? BuildTelegramSessionHTML(f) : BuildTelegramMessageHTML(f);
      const Status st = SendTelegramMessage(deps_.send_env(), ch.telegram.bot_token, ch.telegram.chat_id,
                                            ch.telegram.config,
                                            {.title = "",
                                             .text = html,
                                             .url = f.accept_link,
                                             .button_title = std::string(kAlertButtonTitle),
                                             .url2 = f.snooze_link,
                                             .button_title2 = "接管" + std::to_string(minutes) + "分钟免提醒",
                                             .force_keyboard = true});
      RecordIMSendResult(db, session_id, kNotifyChannelTelegram, event,
                         TelegramChannelTarget(ch.telegram.bot_token, ch.telegram.chat_id), st, count, now);
    });
  }
  if (sends.empty()) return true;

  // The channels go out side by side; the first on this thread.
  std::vector<std::thread> helpers;
  // Starts at 1 because this thread sends the first one itself, so a site with a single channel
  // needs no extra thread.
  for (std::size_t i = 1; i < sends.size(); ++i) {
    try {
      helpers.emplace_back(sends[i]);
    } catch (const std::system_error&) {
      sends[i]();  // no thread to be had: send it here
    }
  }
  sends[0]();
  for (auto& h : helpers) h.join();

  // Set after the sends whatever their results, so the cooldown also follows a failed attempt. The
  // time is the one read at the start of the delivery.
  for (std::string_view name : chosen) SetLastSent(session_id, name, now);
  (void)db.UpdatePrepared("UPDATE qd_sessions SET last_agent_notify_at = ? WHERE id = ?", {now, session_id});
  return true;
}

// 0 means that no send is on record, which EnqueueChannel takes as the sign to use the session's
// stored time.
int64_t AlertPipeline::LastSent(int64_t session_id, std::string_view channel) {
  std::lock_guard lock(merge_mu_);
  auto it = last_sent_.find(BucketKey(session_id, channel));
  return it == last_sent_.end() ? 0 : it->second;
}

void AlertPipeline::SetLastSent(int64_t session_id, std::string_view channel, int64_t at) {
  std::lock_guard lock(merge_mu_);
  last_sent_[BucketKey(session_id, channel)] = at;
  // Sweeps when the table has outgrown its limit or 60 seconds have passed since the last sweep,
  // so its upkeep needs no timer of its own.
  if (last_sent_.size() > kAlertLastSentSweep || at - last_sweep_ >= kLastSentSweepSeconds) SweepLastSentLocked(at);
}

// The caller must hold merge_mu_. An entry exactly as old as the longest cooldown is kept.
void AlertPipeline::SweepLastSentLocked(int64_t now) {
  last_sweep_ = now;
  std::erase_if(last_sent_, [now](const auto& entry) { return now - entry.second > kLongestCooldownSeconds; });
}

void AlertPipeline::ForgetSession(int64_t session_id) {
  // The colon belongs to the prefix: "12:" does not match the keys of session 123.
  const std::string prefix = std::to_string(session_id) + ":";
  std::lock_guard lock(merge_mu_);
  std::erase_if(last_sent_, [&prefix](const auto& entry) { return entry.first.starts_with(prefix); });
}

// An empty queue is not enough, because a waiting bucket will still produce a job. Flush removes
// the bucket inside its own job, so the span between due time and flush is covered too.
void AlertPipeline::WaitIdleForTesting() {
  for (;;) {
    jobs_.WaitIdle();
    bool merging = false;
    {
      std::lock_guard lock(merge_mu_);
      merging = !buckets_.empty();
    }
    if (!merging && jobs_.Size() == 0) {
      // A job may have been running when the buckets were checked, and may have opened one since,
      // so it waits and looks once more before returning.
      jobs_.WaitIdle();
      std::lock_guard lock(merge_mu_);
      if (buckets_.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::size_t AlertPipeline::QueuedJobsForTesting() { return jobs_.Size(); }

std::size_t AlertPipeline::LastSentSizeForTesting() {
  std::lock_guard lock(merge_mu_);
  return last_sent_.size();
}

// Writes the entry without the sweep that SetLastSent may run, so an old time stays in the table
// until the next one.
void AlertPipeline::SetLastSentForTesting(int64_t session_id, std::string_view channel, int64_t at) {
  std::lock_guard lock(merge_mu_);
  last_sent_[BucketKey(session_id, channel)] = at;
}

}  // namespace quendal
