// AI answers: the AI settings a site keeps in its widget_config, and one
// question sent to an OpenAI-compatible chat-completions endpoint.
//
// The API key is a per-site secret: it travels only in the Authorization
// header of the request to the configured base address, never to another
// host (redirects are not followed) and never into a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

// Base address of the public OpenAI API, version 1; used when a site names
// none.
inline constexpr std::string_view kDefaultAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultAIModel = "gpt-4o-mini";
inline constexpr std::string_view kDefaultAISystemPrompt =
    "你是网站在线客服助手，用简洁中文回答访客问题。不确定时请建议转人工。不要编造订单或账号信息。";
// Limit of one whole exchange with the endpoint.
inline constexpr std::chrono::milliseconds kAIReplyTimeout{20000};
// Largest answer body read; a longer one fails the call.
inline constexpr uint64_t kAIMaxAnswerBytes = uint64_t{1} << 20;

// Errors of GenerateAIReply (besides "ai http <status line>" and transport
// and decoding failures).
inline constexpr std::string_view kErrAIDisabled = "ai disabled";
inline constexpr std::string_view kErrEmptyAIResponse = "empty ai response";
inline constexpr std::string_view kErrEmptyAIText = "empty ai text";

struct SiteAIConfig {
  bool enabled = false;                                  // ai_enabled, a JSON boolean only
  std::string base_url = std::string(kDefaultAIBaseURL);  // ai_base_url, trimmed, no trailing "/"
  std::string api_key;                                   // ai_api_key, trimmed
  std::string model = std::string(kDefaultAIModel);      // ai_model, trimmed
  std::chrono::milliseconds timeout = kAIReplyTimeout;   // fixed
  std::string system_prompt = std::string(kDefaultAISystemPrompt);  // ai_system, trimmed
};

// The AI settings of a widget_config text. Never fails: blank or unreadable
// text, or anything but a JSON object, gives the defaults; a key of the
// wrong JSON type, and a blank text for base address, model or prompt,
// keep that field's default.
SiteAIConfig SiteAIConfigFromJSON(std::string_view widget_config);

// True when the settings switch AI answers on and hold a key that is not
// blank.
bool AIAnswersEnabled(const SiteAIConfig& config);

// Asks the endpoint at `base_url` (trimmed, trailing "/" removed; blank:
// kDefaultAIBaseURL) + "/chat/completions" to answer the visitor's
// `message` (trimmed) under `system_prompt`, with at most 512 tokens at
// temperature 0.3, and gives the first choice's content without markup.
// The whole exchange is limited to `timeout` (kAIReplyTimeout when 0 or
// below). Errors: "ai disabled" when not `enabled` or the message or key is
// blank (nothing is sent then); "ai http " and the status line (as
// "401 Unauthorized") for a status of 300 or above; "empty ai response"
// without choices; "empty ai text" when the content is blank once its
// markup is removed; the client's error for a transport failure or an
// answer body over kAIMaxAnswerBytes; a decoding error for a body that is
// not the expected JSON.
Result<std::string> GenerateAIReply(std::string_view message, bool enabled, std::string_view base_url,
                                    std::string_view api_key, std::string_view model,
                                    std::chrono::milliseconds timeout, std::string_view system_prompt);

// GenerateAIReply with a site's settings.
Result<std::string> GenerateAIReply(std::string_view message, const SiteAIConfig& config);

}  // namespace quendal
