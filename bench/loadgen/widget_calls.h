// The widget's side of the server's protocol: request bodies, socket paths
// and frames, and the few fields read back from the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quendal::loadgen {

inline constexpr std::string_view kInitPath = "/api/widget/init";
inline constexpr std::string_view kMessagePath = "/api/widget/message";

// `text` as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);

std::string InitBody(std::string_view site_key);
std::string MessageBody(std::string_view site_key, std::string_view visitor_token, std::string_view content);

// /ws/visitor?site_key=K&visitor_token=T, both escaped for the query.
std::string VisitorSocketPath(std::string_view site_key, std::string_view visitor_token);

// Client frames.
std::string VisitorSendFrame(std::string_view content);
std::string AcceptFrame(int64_t session_id);

// data.visitor_token of a successful init answer.
std::optional<std::string> InitToken(std::string_view answer);
// data.message.session_id of a successful message answer.
std::optional<int64_t> MessageSessionId(std::string_view answer);
// Whether the answer says "success": true.
bool Succeeded(std::string_view answer);

}  // namespace quendal::loadgen
