/*
 * Turns a site's notification JSON into per-channel settings, credentials ready for sending,
 * badges, labels and masked display texts. Each public call parses the document afresh into a
 * Channel reader, which treats missing or mistyped fields as unset instead of failing. The
 * ParseSiteNotify functions report what is stored, while the ResolveSite functions go through
 * ResolveAll, which withholds the credentials of a channel switched off; badges, labels and the
 * snooze time build on the latter. The mask functions work on plain strings and need no document.
 */
#include "services/alerts/site_notify_config.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "config/url_parts.h"
#include "infra/i18n/lang_switcher.h"
#include "platform/text/ascii_text.h"
#include "platform/json.h"
#include "platform/text/unicode_space.h"
#include "platform/http/url.h"

namespace quendal {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kDingTalk = "dingtalk";
constexpr std::string_view kFeishu = "feishu";
constexpr std::string_view kTelegram = "telegram";

constexpr std::string_view kLabelDingTalk = "钉钉";
constexpr std::string_view kLabelFeishu = "飞书";
constexpr std::string_view kLabelTelegram = "Telegram";

// The credential in a Feishu webhook is what follows this path; both ways of masking one search
// for it.
constexpr std::string_view kFeishuHookMarker = "/open-apis/bot/v2/hook/";

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The document, parsed once; anything unreadable reads as an empty one.
json::ObjectReader ParseDocument(std::string_view notify_config) {
  return json::ObjectReader(ParseNotifyConfigMap(notify_config));
}

// The value of `key` (matched as the JSON readers match keys); null when
// absent.
ordered_json Member(json::ObjectReader& reader, std::string_view key) {
  // Stays null unless the field is found, so a missing key and a stored null look alike to the
  // callers.
  ordered_json value;
  reader.Field(key, value);
  return value;
}

// One channel object of a document; a reader over nothing when the channel
// is missing or not an object.
class Channel {
 public:
  // `document` shares its parsed value; only the channel's object is copied.
  Channel(json::ObjectReader document, std::string_view key) {
    ordered_json value = Member(document, key);
    // A channel stored as another type, such as "dingtalk": true, counts as missing and therefore
    // not as switched off.
    if (value.is_object()) {
      reader_ = json::ObjectReader(std::move(value));
      present_ = true;
    }
  }

  bool present() const { return present_; }

  // Keeps "not set" apart from false, which the defaults for `enabled` depend on. The string
  // "true" and the number 1 are not booleans and count as not set.
  std::optional<bool> Bool(std::string_view key) const {
    const ordered_json v = Member(reader_, key);
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  }

  // A string value trimmed; other types give "".
  std::string Text(std::string_view key) const {
    const ordered_json v = Member(reader_, key);
    if (!v.is_string()) return "";
    return Trimmed(v.get_ref<const std::string&>());
  }

  // A number truncated toward zero; other types give 0.
  int64_t Int(std::string_view key) const {
    const ordered_json v = Member(reader_, key);
    // Must come before the signed test, which is true for unsigned numbers too; there a value
    // above the int64_t maximum would not survive the conversion. Here it is capped instead.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
      const double d = v.get<double>();
      // As a double this bound is 2^63, the first value that no longer fits. Both limits are
      // handled before the cast, which is undefined outside the range; inside it 12.9 becomes 12
      // and -3.7 becomes -3.
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    return 0;
  }

  // The object exists and its `enabled` is the boolean false.
  bool ExplicitlyOff() const { return present_ && Bool("enabled") == false; }

  // Collects the raw values, 0 or "" where nothing usable is stored, and leaves it to the policy's
  // Effective() to turn them into the values in force. It does not look at `enabled`.
  template <class Policy>
  Policy ReadPolicy() const {
    Policy p;
    p.timeout_sec = Int("timeout_sec");
    p.rate_limit_per_minute = Int("rate_limit_per_minute");
    p.merge_window_sec = Int("merge_window_sec");
    p.cooldown_sec = Int("cooldown_sec");
    p.takeover_snooze_minutes = Int("takeover_snooze_minutes");
    p.message_format = Text("message_format");
    return p.Effective();
  }

 private:
  // Reading a field that holds any JSON value never fails the reader, so
  // reads stay logically const.
  mutable json::ObjectReader reader_;
  // Lets ExplicitlyOff require a real channel object.
  bool present_ = false;
};

SiteNotifyChannelInfo WebhookInfo(const Channel& c) {
  SiteNotifyChannelInfo info;
  info.webhook = c.Text("webhook");
  info.has_secret = !c.Text("secret").empty();
  // A stored boolean wins; without one the channel counts as enabled once it has a webhook. A
  // stored true with no webhook is thus reported as enabled here, though ResolveWebhookChannel
  // would not enable it.
  info.enabled = c.Bool("enabled").value_or(!info.webhook.empty());
  return info;
}

// The policy is filled in before the off check, so a channel switched off still carries its
// timings, but with empty credentials and `enabled` false.
template <class Creds, class Policy>
Creds ResolveWebhookChannel(const Channel& c) {
  Creds creds;
  creds.config = c.ReadPolicy<Policy>();
  if (c.ExplicitlyOff()) return creds;
  creds.webhook = c.Text("webhook");
  creds.secret = c.Text("secret");
  // Past the off check the webhook alone decides: a stored true cannot enable a channel without
  // one, and a missing secret does not disable it.
  creds.enabled = !creds.webhook.empty();
  return creds;
}

// All channels of one document, plus what the credentials no longer show: whether a channel is
// unusable because it was switched off or because it was never set up.
struct Resolved {
  DingTalkCreds dingtalk;
  FeishuCreds feishu;
  TelegramCreds telegram;
  bool any_explicitly_off = false;
};

// Parses once and reads the three channels from that one document, so the parts of the result
// belong together.
Resolved ResolveAll(std::string_view notify_config) {
  const json::ObjectReader doc = ParseDocument(notify_config);
  const Channel d(doc, kDingTalk), f(doc, kFeishu), t(doc, kTelegram);
  Resolved r;
  r.dingtalk = ResolveWebhookChannel<DingTalkCreds, DingTalkSiteConfig>(d);
  r.feishu = ResolveWebhookChannel<FeishuCreds, FeishuSiteConfig>(f);
  r.telegram.config = t.ReadPolicy<TelegramSiteConfig>();
  if (!t.ExplicitlyOff()) {
    r.telegram.bot_token = t.Text("bot_token");
    r.telegram.chat_id = t.Text("chat_id");
    // Telegram needs both the token and the chat; either one alone leaves it disabled.
    r.telegram.enabled = !r.telegram.bot_token.empty() && !r.telegram.chat_id.empty();
  }
  r.any_explicitly_off = d.ExplicitlyOff() || f.ExplicitlyOff() || t.ExplicitlyOff();
  return r;
}

// ---- Masks ----

// Position of `needle` in `haystack` with ASCII letters compared without
// regard to case; npos when absent.
std::size_t FindFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  // Writing the bound as a sum keeps each compared piece at the full length of `needle`.
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (text::EqualFoldAscii(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// The text with the value of the first "access_token=" (any case) masked.
std::string MaskDingTalkWebhookFallback(std::string_view text) {
  constexpr std::string_view kKey = "access_token=";
  const std::size_t at = FindFold(text, kKey);
  if (at == std::string_view::npos) return std::string(text);
  // The key keeps its original spelling and the value ends at "&", "#" or the end of the text:
  // "ACCESS_TOKEN=abcdefghijkl&x=1" becomes "ACCESS_TOKEN=abcd...ijkl&x=1".
  const std::size_t start = at + kKey.size();
  std::size_t end = text.find_first_of("&#", start);
  if (end == std::string_view::npos) end = text.size();
  return std::string(text.substr(0, start)) + MaskCredentialValue(text.substr(start, end - start)) +
         std::string(text.substr(end));
}

std::string MaskFeishuWebhookFallback(std::string_view text) {
  const std::size_t at = text.find(kFeishuHookMarker);
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t start = at + kFeishuHookMarker.size();
  // The whole text is searched here, so a query or fragment ends the hook as well as a slash does.
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  if (end == start) return std::string(text);
  return std::string(text.substr(0, start)) + MaskCredentialValue(text.substr(start, end - start)) +
         std::string(text.substr(end));
}

}  // namespace

// Gives an object whatever the input: blank text, broken JSON and valid JSON of another kind such
// as "[1,2]" all become {}. Readers therefore need no error path of their own.
nlohmann::ordered_json ParseNotifyConfigMap(std::string_view notify_config) {
  if (text::IsBlank(notify_config)) return ordered_json::object();
  Result<ordered_json> parsed = json::Parse(notify_config);
  if (!parsed.ok() || !parsed->is_object()) return ordered_json::object();
  return std::move(*parsed);
}

// Values over 8 bytes after trimming keep four at each end, so "0123456789ab" becomes
// "0123...89ab". Shorter ones become "..." as a whole, since their two ends would show or overlap
// everything. Blank stays "", which keeps "not set" visible.
std::string MaskCredentialValue(std::string_view value) {
  const std::string_view v = text::TrimSpace(value);
  if (v.empty()) return "";
  if (v.size() > 8) return std::string(v.substr(0, 4)) + "..." + std::string(v.substr(v.size() - 4));
  return "...";
}

// Checks the credentials again besides `enabled`, because these are plain structs that a caller
// can fill without the resolver. The secret plays no part.
bool DingTalkCreds::Ready() const { return enabled && !text::IsBlank(webhook); }
bool FeishuCreds::Ready() const { return enabled && !text::IsBlank(webhook); }
bool TelegramCreds::Ready() const { return enabled && !text::IsBlank(bot_token) && !text::IsBlank(chat_id); }

SiteNotifyChannelInfo ParseSiteNotifyDingTalk(std::string_view notify_config) {
  return WebhookInfo(Channel(ParseDocument(notify_config), kDingTalk));
}

SiteNotifyChannelInfo ParseSiteNotifyFeishu(std::string_view notify_config) {
  return WebhookInfo(Channel(ParseDocument(notify_config), kFeishu));
}

SiteNotifyTelegramInfo ParseSiteNotifyTelegram(std::string_view notify_config) {
  const Channel c(ParseDocument(notify_config), kTelegram);
  SiteNotifyTelegramInfo info;
  info.bot_token = c.Text("bot_token");
  info.chat_id = c.Text("chat_id");
  info.has_bot_token = !info.bot_token.empty();
  info.has_chat_id = !info.chat_id.empty();
  // Same default as for webhooks, except that both values must be there when no boolean is stored.
  info.enabled = c.Bool("enabled").value_or(info.has_bot_token && info.has_chat_id);
  return info;
}

// Usable for a channel that is off or missing too: the policy then comes from whatever is stored,
// or from Effective() applied to empty values.
DingTalkSiteConfig ParseSiteNotifyDingTalkPolicy(std::string_view notify_config) {
  return Channel(ParseDocument(notify_config), kDingTalk).ReadPolicy<DingTalkSiteConfig>();
}

FeishuSiteConfig ParseSiteNotifyFeishuPolicy(std::string_view notify_config) {
  return Channel(ParseDocument(notify_config), kFeishu).ReadPolicy<FeishuSiteConfig>();
}

TelegramSiteConfig ParseSiteNotifyTelegramPolicy(std::string_view notify_config) {
  return Channel(ParseDocument(notify_config), kTelegram).ReadPolicy<TelegramSiteConfig>();
}

// Resolves the whole document and keeps one channel, so asking for the three in turn parses it
// three times.
DingTalkCreds ResolveSiteDingTalk(std::string_view notify_config) { return ResolveAll(notify_config).dingtalk; }

FeishuCreds ResolveSiteFeishu(std::string_view notify_config) { return ResolveAll(notify_config).feishu; }

TelegramCreds ResolveSiteTelegram(std::string_view notify_config) { return ResolveAll(notify_config).telegram; }

// One usable channel is enough.
bool SiteIMChannelsReady(const DingTalkCreds& dingtalk, const FeishuCreds& feishu, const TelegramCreds& telegram) {
  return dingtalk.Ready() || feishu.Ready() || telegram.Ready();
}

// Ready channels are listed in a fixed order: DingTalk, Feishu, Telegram. The result is never
// empty, as a grey placeholder with an empty channel name stands in when none is ready.
std::vector<SiteNotifyChannelBadge> SiteNotifyChannels(std::string_view notify_config) {
  const Resolved r = ResolveAll(notify_config);
  std::vector<SiteNotifyChannelBadge> badges;
  if (r.dingtalk.Ready()) badges.push_back({std::string(kDingTalk), std::string(kLabelDingTalk), "text-bg-success", true});
  if (r.feishu.Ready()) badges.push_back({std::string(kFeishu), std::string(kLabelFeishu), "text-bg-success", true});
  if (r.telegram.Ready()) badges.push_back({std::string(kTelegram), std::string(kLabelTelegram), "text-bg-info", true});
  if (badges.empty()) {
    // One channel switched off is enough for the "closed" text, even if the others were never set
    // up. With DingTalk off and Feishu ready this is not reached, and only the Feishu badge
    // appears.
    if (r.any_explicitly_off) {
      badges.push_back({"", "已关闭", "text-bg-secondary", false});
    } else {
      badges.push_back({"", "未配置", "text-bg-light text-muted border", false});
    }
  }
  return badges;
}

// Same channels and order as the badges but without a placeholder, so an empty list means that no
// channel is ready.
std::vector<std::string> SiteDailyReportChannelLabels(std::string_view notify_config) {
  const Resolved r = ResolveAll(notify_config);
  std::vector<std::string> labels;
  if (r.dingtalk.Ready()) labels.emplace_back(kLabelDingTalk);
  if (r.feishu.Ready()) labels.emplace_back(kLabelFeishu);
  if (r.telegram.Ready()) labels.emplace_back(kLabelTelegram);
  return labels;
}

// The first ready channel decides, even if a later one has a longer snooze. Telegram's policy is
// also the last resort, so with no channel ready its value is returned.
int64_t SiteTakeoverSnoozeSeconds(std::string_view notify_config) {
  const Resolved r = ResolveAll(notify_config);
  if (r.dingtalk.Ready()) return r.dingtalk.config.TakeoverSnoozeSeconds();
  if (r.feishu.Ready()) return r.feishu.config.TakeoverSnoozeSeconds();
  return r.telegram.config.TakeoverSnoozeSeconds();
}

std::string MaskDingTalkWebhook(std::string_view webhook) {
  const std::string_view trimmed = text::TrimSpace(webhook);
  if (trimmed.empty()) return "";
  if (std::optional<UrlParts> url = ParseUrl(trimmed)) {
    const http::Values query = http::ParseQuery(url->raw_query);
    // A missing or blank token leaves the parsed route for the text search below, which also finds
    // the key in another case, such as "ACCESS_TOKEN".
    if (!text::IsBlank(query.Get("access_token"))) {
      // The first token masked, later ones dropped, every other pair kept.
      http::Values masked;
      bool token_kept = false;
      for (const auto& [key, value] : query.All()) {
        if (key != "access_token") {
          masked.Add(key, value);
        } else if (!std::exchange(token_kept, true)) {
          masked.Add(key, MaskCredentialValue(value));
        }
      }
      url->raw_query = EncodeQuerySorted(masked);
      url->force_query = false;
      return FormatUrl(*url);
    }
  }
  return MaskDingTalkWebhookFallback(trimmed);
}

std::string MaskFeishuWebhook(std::string_view webhook) {
  const std::string_view trimmed = text::TrimSpace(webhook);
  if (trimmed.empty()) return "";
  if (std::optional<UrlParts> url = ParseUrl(trimmed)) {
    // Looks in the path only. A marker elsewhere, for instance in the query, and an address that
    // does not parse are left to the text search at the end.
    const std::size_t at = url->raw_path.find(kFeishuHookMarker);
    if (at != std::string::npos) {
      const std::size_t start = at + kFeishuHookMarker.size();
      std::size_t end = url->raw_path.find('/', start);
      if (end == std::string::npos) end = url->raw_path.size();
      // Nothing follows the marker, so there is no credential to mask and the trimmed address is
      // returned as it is.
      if (end == start) return std::string(trimmed);
      const std::string hook = url->raw_path.substr(start, end - start);
      // Whatever follows the hook in the path is kept: "hook/0123456789ab/x" ends up as
      // "hook/0123...89ab/x".
      url->raw_path = url->raw_path.substr(0, start) + MaskCredentialValue(hook) + url->raw_path.substr(end);
      return FormatUrl(*url);
    }
  }
  return MaskFeishuWebhookFallback(trimmed);
}

std::string MaskTelegramBotToken(std::string_view token) { return MaskCredentialValue(token); }

// Chat ids use smaller bounds than credentials: more than 6 bytes keep three at each end, so
// "-1001234567" becomes "-10...567", and anything shorter becomes "...".
std::string MaskTelegramChatID(std::string_view chat_id) {
  const std::string_view v = text::TrimSpace(chat_id);
  if (v.empty()) return "";
  if (v.size() > 6) return std::string(v.substr(0, 3)) + "..." + std::string(v.substr(v.size() - 3));
  return "...";
}

}  // namespace quendal
