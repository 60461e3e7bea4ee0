/*
 * Carries a site's alert settings from a posted form into the stored notify_config text, and tries
 * out the channels that such a text describes. ParseSiteNotifyForm lays the form over the stored
 * policies, MergeSiteNotifyConfig folds the result into the same stored text, and
 * UpdateSiteNotifyConfig writes what comes out; a refused merge is turned into a message key by
 * NotifyConfigErrorKey. NotifyPageValues goes the other way, from stored text to page data. The
 * single-channel tests send first and then record the outcome; NotifySiteIMTestAll runs those same
 * functions on threads that share one result behind a mutex.
 */
#include "services/alerts/site_notify_settings.h"

#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/json.h"
#include "platform/text/unicode_space.h"
#include "services/alerts/notify_events.h"
#include "services/alerts/site_notify_config.h"

namespace quendal {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kLabelDingTalk = "钉钉";
constexpr std::string_view kLabelFeishu = "飞书";
constexpr std::string_view kLabelTelegram = "Telegram";

int64_t Clamp(int64_t v, NotifyFormRange r) { return v < r.min ? r.min : (v > r.max ? r.max : v); }

// A whole decimal integer with an optional sign, clamped to int64; none for
// anything else.
std::optional<int64_t> WholeInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t value = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const int digit = s[i] - '0';
    // Asks whether value * 10 + digit would pass the maximum without computing it, as signed
    // overflow is undefined. With value 922337203685477580 a digit 7 still fits and a digit 8 sets
    // the flag. The loop runs on after that, so a stray character further along still makes the
    // whole text invalid.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  // The digits are gathered as a positive number, so "-9223372036854775808" also counts as
  // overflow here and gets the minimum, which is its exact value.
  if (overflow) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return negative ? -value : value;
}

// The values already in p are the fallbacks for fields that hold no usable number, so p must be
// filled from the stored document before this call. The cooldown range and the first format differ
// by channel; the second format is "markdown" for all three.
template <class Policy>
void ReadPolicyFields(const http::Values& form, std::string_view prefix, Policy& p, NotifyFormRange cooldown,
                      std::string_view first_format) {
  const std::string pre(prefix);
  p.timeout_sec = NotifyFormInt(form, pre + "timeout_sec", p.timeout_sec, kNotifyTimeoutRange);
  p.rate_limit_per_minute = NotifyFormInt(form, pre + "rate_limit", p.rate_limit_per_minute, kNotifyRateRange);
  p.cooldown_sec = NotifyFormInt(form, pre + "cooldown_sec", p.cooldown_sec, cooldown);
  p.merge_window_sec = NotifyFormInt(form, pre + "merge_window_sec", p.merge_window_sec, kNotifyMergeWindowRange);
  p.takeover_snooze_minutes =
      NotifyFormInt(form, pre + "takeover_snooze_minutes", p.takeover_snooze_minutes, kNotifySnoozeRange);
  p.message_format = NotifyFormMessageFormat(form.Get(pre + "message_format"), first_format, "markdown",
                                             p.message_format);
}

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The channel object of `doc` under `key`, made an object when it is not one.
ordered_json& ChannelObject(ordered_json& doc, std::string_view key) {
  // Indexing adds a null member when the key is missing, which the next line turns into an object.
  // ordered_json keeps its members in a vector, so the returned reference holds just until another
  // key is added to doc.
  ordered_json& slot = doc[std::string(key)];
  if (!slot.is_object()) slot = ordered_json::object();
  return slot;
}

// The stored string of a channel, trimmed; "" when missing or not a string.
std::string StoredText(const ordered_json& doc, std::string_view channel, std::string_view key) {
  const auto c = doc.find(std::string(channel));
  if (c == doc.end() || !c->is_object()) return "";
  const auto v = c->find(std::string(key));
  if (v == c->end() || !v->is_string()) return "";
  return Trimmed(v->get_ref<const std::string&>());
}

template <class Policy>
void PutPolicy(ordered_json& channel, const Policy& policy) {
  // What is stored is the policy after Effective(), which can differ from the values read from the
  // form.
  const Policy p = policy.Effective();
  channel["timeout_sec"] = p.timeout_sec;
  channel["rate_limit_per_minute"] = p.rate_limit_per_minute;
  channel["merge_window_sec"] = p.merge_window_sec;
  channel["cooldown_sec"] = p.cooldown_sec;
  channel["takeover_snooze_minutes"] = p.takeover_snooze_minutes;
  channel["message_format"] = p.message_format;
}

// One webhook channel merged; the first failed check's error.
template <class Policy>
Status MergeWebhookChannel(ordered_json& doc, std::string_view key, bool enabled, const std::string& webhook,
                           const std::string& secret, const Policy& validation,
                           Status (*validate_webhook)(std::string_view, const Policy&),
                           Status (*validate_secret)(std::string_view)) {
  // Checks just what the form brings; a stored credential that is kept is not checked again.
  // ParseSiteNotifyForm has already trimmed the values, so empty() also covers a field of blanks.
  // Both checks come before the first write to doc.
  if (!webhook.empty()) {
    if (Status st = validate_webhook(webhook, validation); !st) return st;
  }
  if (!secret.empty()) {
    if (Status st = validate_secret(secret); !st) return st;
  }
  // With a blank form field and a stored " w1 " the document gets "w1"; with nothing stored it
  // gets an empty string, so the key is present either way.
  const std::string new_webhook = webhook.empty() ? StoredText(doc, key, "webhook") : webhook;
  const std::string new_secret = secret.empty() ? StoredText(doc, key, "secret") : secret;
  ordered_json& c = ChannelObject(doc, key);
  c["enabled"] = enabled;
  c["webhook"] = new_webhook;
  c["secret"] = new_secret;
  return Status::Ok();
}

// The five numbers share one type, so two swapped arguments would still compile and show up under
// each other's key. The prefix "Feishu" gives FeishuTimeoutSec, FeishuRateLimit and so on.
void AddPolicyValues(nlohmann::json& d, std::string_view prefix, int64_t timeout, int64_t rate, int64_t cooldown,
                     int64_t merge, int64_t snooze, const std::string& format) {
  const std::string p(prefix);
  d[p + "TimeoutSec"] = timeout;
  d[p + "RateLimit"] = rate;
  d[p + "CooldownSec"] = cooldown;
  d[p + "MergeWindowSec"] = merge;
  d[p + "SnoozeMinutes"] = snooze;
  d[p + "MessageFormat"] = format;
}

template <class Policy>
void AddPolicy(nlohmann::json& d, std::string_view prefix, const Policy& p) {
  AddPolicyValues(d, prefix, p.timeout_sec, p.rate_limit_per_minute, p.cooldown_sec, p.merge_window_sec,
                  p.takeover_snooze_minutes, p.message_format);
}

int64_t UnixSeconds(const IMSendEnv& env) {
  return std::chrono::duration_cast<std::chrono::seconds>(env.now.time_since_epoch()).count();
}

void RecordTest(Database& db, const IMSendEnv& env, std::string_view channel, std::string target, int64_t site_id,
                const Status& result) {
  RecordNotifyEvent(db,
                    {.id = site_id,
                     .channel = std::string(channel),
                     .event_type = std::string(kNotifyEventAgentTest),
                     .target = std::move(target),
                     .sent = result.ok(),
                     .merged_count = 1,
                     .error = result.ok() ? std::string() : result.error().message},
                    UnixSeconds(env));
}

}  // namespace

// The clamp comes after the choice, so a stored value outside the range is pulled in too. With {3,
// 60}, " 90 " gives 60, "5.5" with a current 10 gives 10, and a blank with a current 0 gives 3.
int64_t NotifyFormInt(const http::Values& form, std::string_view field, int64_t current, NotifyFormRange range) {
  const std::optional<int64_t> v = WholeInt(text::TrimSpace(form.Get(field)));
  return Clamp(v.value_or(current), range);
}

std::string NotifyFormMessageFormat(std::string_view value, std::string_view first, std::string_view second,
                                    std::string_view current) {
  const std::string_view v = text::TrimSpace(value);
  if (v == first) return std::string(first);
  if (v == second) return std::string(second);
  if (current == first || current == second) return std::string(current);
  return std::string(second);
}

SiteNotifyForm ParseSiteNotifyForm(const http::Values& form, std::string_view stored) {
  SiteNotifyForm f;
  f.dingtalk = ParseSiteNotifyDingTalkPolicy(stored);
  f.feishu = ParseSiteNotifyFeishuPolicy(stored);
  f.telegram = ParseSiteNotifyTelegramPolicy(stored);
  ReadPolicyFields(form, "dingtalk_", f.dingtalk, kNotifyCooldownRange, "actionCard");
  // Feishu allows a shorter cooldown: a posted 5 stays 5 here and becomes 10 for the other two
  // channels.
  ReadPolicyFields(form, "feishu_", f.feishu, kFeishuCooldownRange, "interactive");
  ReadPolicyFields(form, "telegram_", f.telegram, kNotifyCooldownRange, "html");
  // Anything but an exact "1" switches the channel off. Unlike the numbers, a switch does not fall
  // back on the stored value, so a form without the field turns the channel off.
  f.dingtalk_enabled = form.Get("dingtalk_enabled") == "1";
  f.feishu_enabled = form.Get("feishu_enabled") == "1";
  f.telegram_enabled = form.Get("telegram_enabled") == "1";
  f.dingtalk_webhook = Trimmed(form.Get("dingtalk_webhook"));
  f.dingtalk_secret = Trimmed(form.Get("dingtalk_secret"));
  f.feishu_webhook = Trimmed(form.Get("feishu_webhook"));
  f.feishu_secret = Trimmed(form.Get("feishu_secret"));
  f.telegram_bot_token = Trimmed(form.Get("telegram_bot_token"));
  f.telegram_chat_id = Trimmed(form.Get("telegram_chat_id"));
  return f;
}

Result<std::string> MergeSiteNotifyConfig(std::string_view stored, const SiteNotifyForm& form, bool allow_insecure) {
  // All changes go into this local copy. When a later check fails, DingTalk may already be merged
  // in it, but the copy is dropped with the return.
  ordered_json doc = ParseNotifyConfigMap(stored);
  DingTalkSiteConfig ding_check = form.dingtalk.Effective();
  FeishuSiteConfig feishu_check = form.feishu.Effective();
  // The flag is set on the copies used for checking. PutPolicy below writes from form.dingtalk and
  // form.feishu and has no key for it, so the permission does not reach the stored document.
  if (allow_insecure) {
    ding_check.allow_insecure_webhook = true;
    feishu_check.allow_insecure_webhook = true;
  }
  if (Status st = MergeWebhookChannel<DingTalkSiteConfig>(doc, kNotifyChannelDingTalk, form.dingtalk_enabled,
                                                          form.dingtalk_webhook, form.dingtalk_secret, ding_check,
                                                          &ValidateDingTalkWebhook, &ValidateDingTalkSecret);
      !st) {
    return st.error();
  }
  if (Status st = MergeWebhookChannel<FeishuSiteConfig>(doc, kNotifyChannelFeishu, form.feishu_enabled,
                                                        form.feishu_webhook, form.feishu_secret, feishu_check,
                                                        &ValidateFeishuWebhook, &ValidateFeishuSecret);
      !st) {
    return st.error();
  }
  if (!form.telegram_bot_token.empty()) {
    if (Status st = ValidateTelegramBotToken(form.telegram_bot_token); !st) return st.error();
  }
  if (!form.telegram_chat_id.empty()) {
    if (Status st = ValidateTelegramChatID(form.telegram_chat_id); !st) return st.error();
  }
  const std::string token =
      form.telegram_bot_token.empty() ? StoredText(doc, kNotifyChannelTelegram, "bot_token") : form.telegram_bot_token;
  const std::string chat =
      form.telegram_chat_id.empty() ? StoredText(doc, kNotifyChannelTelegram, "chat_id") : form.telegram_chat_id;
  ordered_json& tg = ChannelObject(doc, kNotifyChannelTelegram);
  tg["enabled"] = form.telegram_enabled;
  tg["bot_token"] = token;
  tg["chat_id"] = chat;

  PutPolicy(ChannelObject(doc, kNotifyChannelDingTalk), form.dingtalk);
  PutPolicy(ChannelObject(doc, kNotifyChannelFeishu), form.feishu);
  PutPolicy(ChannelObject(doc, kNotifyChannelTelegram), form.telegram);

  // Re-read as a sorted map: the document is written with its keys in order.
  const nlohmann::json sorted = nlohmann::json::parse(json::DumpOrdered(doc), nullptr, false);
  if (sorted.is_discarded()) return Error{"notify config: cannot encode"};
  return json::Dump(sorted);
}

// Errors are told apart by comparing the whole message with the constants. Any other text, such as
// the encoding failure of MergeSiteNotifyConfig, gets the general webhook_bad key.
std::string_view NotifyConfigErrorKey(const Error& error) {
  const std::string& m = error.message;
  if (m == kErrDingTalkSecret) return "handlers.notify.ding_secret_bad";
  if (m == kErrFeishuSecret) return "handlers.notify.feishu_secret_bad";
  if (m == kErrFeishuWebhook) return "handlers.notify.feishu_webhook_bad";
  if (m == kErrTelegramBotToken) return "handlers.notify.tg_token_bad";
  if (m == kErrTelegramChatID) return "handlers.notify.tg_chat_bad";
  if (m == kErrDingTalkWebhook) return "handlers.notify.ding_webhook_bad";
  return "handlers.notify.webhook_bad";
}

nlohmann::json NotifyPageValues(std::string_view notify_config) {
  const SiteNotifyChannelInfo ding = ParseSiteNotifyDingTalk(notify_config);
  const SiteNotifyChannelInfo feishu = ParseSiteNotifyFeishu(notify_config);
  const SiteNotifyTelegramInfo tg = ParseSiteNotifyTelegram(notify_config);
  // The views hold the webhooks and the token in full, but just flags and masks of them go into
  // the page data.
  nlohmann::json d = {
      {"DingTalkEnabled", ding.enabled},
      {"DingTalkHasWebhook", !ding.webhook.empty()},
      {"DingTalkWebhookMask", MaskDingTalkWebhook(ding.webhook)},
      {"DingTalkHasSecret", ding.has_secret},
      {"FeishuEnabled", feishu.enabled},
      {"FeishuHasWebhook", !feishu.webhook.empty()},
      {"FeishuWebhookMask", MaskFeishuWebhook(feishu.webhook)},
      {"FeishuHasSecret", feishu.has_secret},
      {"TelegramEnabled", tg.enabled},
      {"TelegramHasBotToken", tg.has_bot_token},
      {"TelegramBotTokenMask", MaskTelegramBotToken(tg.bot_token)},
      {"TelegramHasChatID", tg.has_chat_id},
      {"TelegramChatIDMask", MaskTelegramChatID(tg.chat_id)},
  };
  AddPolicy(d, "DingTalk", ParseSiteNotifyDingTalkPolicy(notify_config));
  AddPolicy(d, "Feishu", ParseSiteNotifyFeishuPolicy(notify_config));
  AddPolicy(d, "Telegram", ParseSiteNotifyTelegramPolicy(notify_config));
  return d;
}

Status UpdateSiteNotifyConfig(Database& db, int64_t site_id, std::string_view notify_config, int64_t now) {
  // The values are bound in the order of the question marks. The number of changed rows is not
  // looked at, so a site_id without a row also ends in Ok.
  Result<int64_t> changed = db.UpdatePrepared("UPDATE qd_sites SET notify_config = ?, updated_at = ? WHERE id = ?",
                                              {std::string(notify_config), now, site_id});
  if (!changed.ok()) return changed.error();
  return Status::Ok();
}

Status NotifyDingTalkTest(Database& db, const IMSendEnv& env, std::string_view webhook, std::string_view secret,
                          const NotifyTestContext& ctx, const DingTalkSiteConfig& policy) {
  Status st = SendDingTalkTest(env, webhook, secret, ctx.username, ctx.site_name, ctx.site_url, policy);
  RecordTest(db, env, kNotifyChannelDingTalk, DingTalkChannelTarget(webhook), ctx.site_id, st);
  return st;
}

Status NotifyFeishuTest(Database& db, const IMSendEnv& env, std::string_view webhook, std::string_view secret,
                        const NotifyTestContext& ctx, const FeishuSiteConfig& policy) {
  Status st = SendFeishuTest(env, webhook, secret, ctx.username, ctx.site_name, ctx.site_url, policy);
  RecordTest(db, env, kNotifyChannelFeishu, FeishuChannelTarget(webhook), ctx.site_id, st);
  return st;
}

Status NotifyTelegramTest(Database& db, const IMSendEnv& env, std::string_view bot_token, std::string_view chat_id,
                          const NotifyTestContext& ctx, const TelegramSiteConfig& policy) {
  Status st = SendTelegramTest(env, bot_token, chat_id, ctx.username, ctx.site_name, ctx.site_url, policy);
  RecordTest(db, env, kNotifyChannelTelegram, TelegramChannelTarget(bot_token, chat_id), ctx.site_id, st);
  return st;
}

NotifyTestAllResult NotifySiteIMTestAll(Database& db, const IMSendEnv& env, std::string_view notify_config,
                                        const NotifyTestContext& ctx) {
  // The sends below capture these objects by reference, along with ctx, db and env, so they have
  // to stay alive until the threads are joined.
  const DingTalkCreds ding = ResolveSiteDingTalk(notify_config);
  const FeishuCreds feishu = ResolveSiteFeishu(notify_config);
  const TelegramCreds tg = ResolveSiteTelegram(notify_config);
  NotifyTestAllResult result;
  if (!SiteIMChannelsReady(ding, feishu, tg)) {
    result.error = std::string(kErrNoIMChannelReady);
    return result;
  }

  std::mutex mu;
  std::vector<std::string> failures;
  // The send and its event record are evaluated as an argument of this call, so the lock is taken
  // after the network work and the channels do not wait for each other's sends.
  auto finish = [&](std::string_view label, const Status& st) {
    std::lock_guard lock(mu);
    if (st.ok()) {
      result.sent.emplace_back(label);
    } else {
      failures.push_back(std::string(label) + "：" + st.error().message);
    }
  };
  std::vector<std::function<void()>> sends;
  if (ding.Ready()) {
    sends.emplace_back([&] { finish(kLabelDingTalk, NotifyDingTalkTest(db, env, ding.webhook, ding.secret, ctx, ding.config)); });
  }
  if (feishu.Ready()) {
    sends.emplace_back(
        [&] { finish(kLabelFeishu, NotifyFeishuTest(db, env, feishu.webhook, feishu.secret, ctx, feishu.config)); });
  }
  if (tg.Ready()) {
    sends.emplace_back([&] { finish(kLabelTelegram, NotifyTelegramTest(db, env, tg.bot_token, tg.chat_id, ctx, tg.config)); });
  }
  std::vector<std::thread> tasks;
  for (std::function<void()>& send : sends) {
    // The thread gets its own copy of the function. A std::thread that cannot start throws
    // std::system_error; that send then runs on this thread, and the channels after it start once
    // it has finished.
    try {
      tasks.emplace_back(send);
    } catch (const std::system_error&) {
      send();  // no thread to be had: this one runs here
    }
  }
  // Destroying a std::thread that is still joinable ends the program, so each one is joined. It
  // also means that failures and result can be used below without the lock.
  for (std::thread& t : tasks) t.join();
  // Failures stand in the order they finished: "钉钉：a" and "飞书：b" become "钉钉：a；飞书：b". A mixed
  // outcome fills both sent and error.
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) result.error += "；";
    result.error += failures[i];
  }
  return result;
}

}  // namespace quendal
