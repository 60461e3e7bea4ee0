// The DingTalk group robot: a signed webhook address, and a markdown or
// action-card message.
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>
#include <optional>

#include "config/url_parts.h"
#include "infra/i18n/lang_switcher.h"
#include "platform/http/url.h"
#include "platform/json.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/alerts/alert_texts.h"
#include "services/alerts/im_senders.h"
#include "services/alerts/im_transport.h"
#include "services/alerts/site_notify_config.h"

namespace quendal {
namespace {

using nlohmann::ordered_json;

// ValidateDingTalkWebhook compares this with the start of the parsed path, so the query that
// carries the token plays no part in the match.
constexpr std::string_view kDingTalkPathPrefix = "/robot/send";
constexpr std::string_view kDingTalkSecretPrefix = "SEC";
constexpr int64_t kDefaultDingTalkRate = 18;

// A DingTalk robot can be set to accept only messages that hold a configured keyword.
// EnsureIMKeywords looks for these three, with exact letter case, and the Feishu card passes
// through it too.
constexpr std::string_view kKeywordA = "客服";
constexpr std::string_view kKeywordB = "Support";
constexpr std::string_view kKeywordC = "Quendal";

// The raw query value of `key` in `url`, or "".
std::string QueryValueOf(std::string_view url, std::string_view key) {
  // An address that does not parse gives the same "" as a missing key, so the caller cannot tell
  // the two apart.
  std::optional<UrlParts> parts = ParseUrl(text::TrimSpace(url));
  if (!parts) return "";
  return http::ParseQuery(parts->raw_query).Get(key);
}

}  // namespace

// The search covers title and text together, so a keyword in either one counts. If even one is
// missing, the line with all three is added, and only to the text; the title is never changed.
// With title "客服" and text "Hi\n", the text becomes "Hi\n\n> 客服 · Support · Quendal".
void EnsureIMKeywords(std::string& title, std::string& text) {
  const std::string both = title + text;
  if (both.find(kKeywordA) != std::string::npos && both.find(kKeywordB) != std::string::npos &&
      both.find(kKeywordC) != std::string::npos) {
    return;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Trailing newlines are gone by now, so exactly one blank line separates the quote from the text
  // and Markdown shows it as a block of its own.
  text += "\n\n> " + std::string(kKeywordA) + " · " + std::string(kKeywordB) + " · " + std::string(kKeywordC);
}

// WebhookPasses makes the checks shared with Feishu and fills `path`. The prefix test must stay to
// the right of the "||", because it reads that path.
Status ValidateDingTalkWebhook(std::string_view webhook, const DingTalkSiteConfig& policy) {
  const DingTalkSiteConfig p = policy.Effective();
  std::string path;
  if (!im_detail::WebhookPasses(webhook, p.webhook_host_allowlist.value_or(std::vector<std::string>{}),
                                p.allow_insecure_webhook, path) ||
      path.substr(0, kDingTalkPathPrefix.size()) != kDingTalkPathPrefix) {
    return Error{std::string(kErrDingTalkWebhook)};
  }
  return Status::Ok();
}

Status ValidateDingTalkSecret(std::string_view secret) {
  const std::string_view s = text::TrimSpace(secret);
  if (s.empty()) return Status::Ok();
  // The size is that of the trimmed secret: 128 bytes pass and 129 are refused, while blanks
  // around it do not count.
  if (s.substr(0, kDingTalkSecretPrefix.size()) != kDingTalkSecretPrefix || s.size() > kMaxSigningSecretBytes) {
    return Error{std::string(kErrDingTalkSecret)};
  }
  return Status::Ok();
}

// The secret is both the HMAC key and the second line of the signed text. For 1700000000000 and
// "SECabc", the key is "SECabc" and the text is "1700000000000\nSECabc". A blank secret returns
// the trimmed address before any parsing.
Result<std::string> SignDingTalkWebhook(std::string_view webhook, std::string_view secret, int64_t timestamp_ms) {
  const std::string address(text::TrimSpace(webhook));
  const std::string key(text::TrimSpace(secret));
  if (key.empty()) return address;
  std::optional<UrlParts> url = ParseUrl(address);
  if (!url) return Error{"dingtalk webhook: cannot parse the address"};
  const std::string timestamp = std::to_string(timestamp_ms);
  const std::string sign = im_detail::HmacSha256Base64(key, timestamp + "\n" + key);
  const http::Values given = http::ParseQuery(url->raw_query);
  http::Values query;
  // An old timestamp or sign is left out, so signing an already signed address does not leave two
  // of each. Other parameters, the access token among them, are carried over.
  for (const auto& [k, v] : given.All()) {
    if (k != "timestamp" && k != "sign") query.Add(k, v);
  }
  query.Add("timestamp", timestamp);
  query.Add("sign", sign);
  // Base64 can hold "+", "/" and "=", and a raw "+" in a query is commonly read as a space, so the
  // sign goes through the query encoder instead of being appended as it is.
  url->raw_query = EncodeQuerySorted(query);
  url->force_query = false;
  return FormatUrl(*url);
}

// The local checks come first, so a bad address, a bad secret or a spent budget is refused without
// any network traffic. The budget is counted at the very end, once the reply shows success.
Status SendDingTalkMessage(const IMSendEnv& env, std::string_view webhook, std::string_view secret,
                           const DingTalkSiteConfig& policy, const IMMessage& message) {
  // ValidateDingTalkWebhook applies Effective() again to this result, so both functions judge by
  // the same values only while a repeated Effective() changes nothing.
  const DingTalkSiteConfig p = policy.Effective();
  if (Status st = ValidateDingTalkWebhook(webhook, p); !st) return st;
  if (Status st = ValidateDingTalkSecret(secret); !st) return st;
  if (!im_detail::DingTalkBudget().Allows(env.now, p.rate_limit_per_minute, kDefaultDingTalkRate)) {
    return Error{std::string(kErrDingTalkRateLimit)};
  }
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(env.now.time_since_epoch()).count();
  Result<std::string> signed_url = SignDingTalkWebhook(webhook, secret, now_ms);
  if (!signed_url.ok()) return signed_url.error();

  // EnsureIMKeywords edits its arguments in place, and the message is const, so it works on
  // copies.
  std::string title = message.title;
  std::string text = message.text;
  EnsureIMKeywords(title, text);
  ordered_json body;
  // Only the action card carries the message's address and button. Any other format value falls to
  // the markdown branch, which drops them.
  if (text::EqualFoldAscii(p.message_format, "actionCard")) {
    ordered_json card = {{"title", title}, {"text", text}, {"btnOrientation", "0"}};
    const std::string_view url = text::TrimSpace(message.url);
    if (!url.empty()) {
      const std::string_view button = text::TrimSpace(message.button_title);
      card["singleTitle"] = std::string(button.empty() ? kDefaultIMButtonTitle : button);
      card["singleURL"] = message.url;
    }
    body = {{"msgtype", "actionCard"}, {"actionCard", std::move(card)}};
  } else {
    body = {{"msgtype", "markdown"}, {"markdown", {{"title", title}, {"text", text}}}, {"at", {{"isAtAll", false}}}};
  }

  // Whatever the transport or the service says passes the masks: neither
  // the token, the signed address nor the secret reaches a log, a row or a
  // reply.
  const std::string masked = MaskDingTalkWebhook(webhook);
  const std::string token = QueryValueOf(webhook, "access_token");
  // Signing re-encodes the query, so the signed and the plain address can differ as text and each
  // needs its own entry. The token and the secret are listed too, for a text that quotes them
  // alone.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {*signed_url, masked},
      {std::string(text::TrimSpace(webhook)), masked},
      {token, MaskCredentialValue(token)},
      {std::string(text::TrimSpace(secret)), "***"}};
  // Failures from the post onward all return through this, including the service's own errmsg,
  // which could echo part of the request.
  auto fail = [&secrets](const std::string& text) { return Error{im_detail::Scrub(text, secrets)}; };

  Result<std::string> reply = im_detail::PostJSON(env, *signed_url, json::DumpOrdered(body), p.timeout_sec, "");
  if (!reply.ok()) return fail(reply.error().message);
  Result<ordered_json> parsed = json::Parse(*reply);
  if (!parsed.ok() || !parsed->is_object()) {
    return fail("dingtalk response parse: " + (parsed.ok() ? std::string("not an object") : parsed.error().message));
  }
  const ordered_json& obj = *parsed;
  int64_t errcode = 0;
  std::string errmsg;
  // A reply without errcode keeps the 0 and counts as accepted, so "{}" gives Ok. The type is
  // tested before get, which would throw on a string and cut a fraction short.
  if (obj.contains("errcode")) {
    if (!obj["errcode"].is_number_integer()) return fail("dingtalk response parse: errcode is not an integer");
    errcode = obj["errcode"].get<int64_t>();
  }
  if (obj.contains("errmsg") && obj["errmsg"].is_string()) errmsg = obj["errmsg"].get<std::string>();
  if (errcode != 0) return fail("dingtalk errcode=" + std::to_string(errcode) + " errmsg=" + errmsg);
  // Uses the same env.now as the Allows check, so a send is counted in the minute it was made for,
  // even if the reply arrives in the next one.
  im_detail::DingTalkBudget().Count(env.now);
  return Status::Ok();
}

// A test takes the same path as a real alert: it is validated, can be refused by the budget, and
// uses up one send when accepted. Its button appears only when the policy's format is
// "actionCard".
Status SendDingTalkTest(const IMSendEnv& env, std::string_view webhook, std::string_view secret,
                        std::string_view account_name, std::string_view site_name, std::string_view site_url,
                        const DingTalkSiteConfig& policy) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(env.now.time_since_epoch()).count();
  const IMTitledText t = BuildDingTalkTestMarkdown(account_name, site_name, site_url, now);
  return SendDingTalkMessage(env, webhook, secret, policy,
                             {.title = t.title,
                              .text = t.text,
                              .url = http::TrimBaseURL(site_url) + "/agent",
                              .button_title = "打开工作台"});
}

}  // namespace quendal
