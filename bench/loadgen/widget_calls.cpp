/*
 * Builds the widget's JSON bodies, frames and socket path by joining strings, and picks single
 * values out of the server's answers. Text from callers goes through JsonQuote or QueryEscape
 * before it is joined in. InitToken and MessageSessionId parse the whole answer through
 * SuccessfulData, while Succeeded only searches the text and so costs far less per answer. The
 * functions share no changing state and depend on no order of calls.
 */
#include "widget_calls.h"

#include <nlohmann/json.hpp>

namespace quendal::loadgen {
namespace {

// Gives the "data" object only when "success" is the boolean true. The last argument of parse
// turns exceptions off, so malformed text comes back as a discarded value. Each type is checked
// before it is read, because get throws on a mismatch.
std::optional<nlohmann::json> SuccessfulData(std::string_view answer) {
  nlohmann::json doc = nlohmann::json::parse(answer, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto success = doc.find("success");
  if (success == doc.end() || !success->is_boolean() || !success->get<bool>()) return std::nullopt;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return std::nullopt;
  return std::move(*data);
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "é" gives "%C3%A9". A space
// becomes "%20", not "+".
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative, and shifting them would index kHex
    // out of range.
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // Compared as a signed char, the bytes of a UTF-8 character would count as below 0x20 and be
    // escaped one by one.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += "\\u00";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string InitBody(std::string_view site_key) { return "{\"site_key\":" + JsonQuote(site_key) + "}"; }

std::string MessageBody(std::string_view site_key, std::string_view visitor_token, std::string_view content) {
  std::string body = "{\"site_key\":";
  body += JsonQuote(site_key);
  body += ",\"visitor_token\":";
  body += JsonQuote(visitor_token);
  body += ",\"content\":";
  body += JsonQuote(content);
  body += '}';
  return body;
}

std::string VisitorSocketPath(std::string_view site_key, std::string_view visitor_token) {
  std::string path = "/ws/visitor?site_key=";
  path += QueryEscape(site_key);
  path += "&visitor_token=";
  path += QueryEscape(visitor_token);
  return path;
}

std::string VisitorSendFrame(std::string_view content) {
  std::string frame = "{\"type\":\"message.send\",\"payload\":{\"content\":";
  frame += JsonQuote(content);
  frame += "}}";
  return frame;
}

std::string AcceptFrame(int64_t session_id) {
  return "{\"type\":\"session.accept\",\"payload\":{\"session_id\":" + std::to_string(session_id) + "}}";
}

std::optional<std::string> InitToken(std::string_view answer) {
  const std::optional<nlohmann::json> data = SuccessfulData(answer);
  if (!data) return std::nullopt;
  const auto token = data->find("visitor_token");
  // get_ref looks at the string without copying it, but throws on another type, so is_string has
  // to come first.
  if (token == data->end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return token->get<std::string>();
}

std::optional<int64_t> MessageSessionId(std::string_view answer) {
  const std::optional<nlohmann::json> data = SuccessfulData(answer);
  if (!data) return std::nullopt;
  const auto message = data->find("message");
  if (message == data->end() || !message->is_object()) return std::nullopt;
  const auto id = message->find("session_id");
  // A number written as 12.0 is not an integer here and is refused. An unsigned value too large
  // for int64_t turns negative in the conversion and fails the same test as 0.
  if (id == message->end() || !id->is_number_integer() || id->get<int64_t>() < 1) return std::nullopt;
  return id->get<int64_t>();
}

bool Succeeded(std::string_view answer) {
  // The server writes "success" as the last key of its answers.
  const std::size_t at = answer.rfind("\"success\":");
  // The 10 is the length of "success": with its quotes and colon. The value has to follow the
  // colon directly, as in "success":true, with no space between.
  return at != std::string_view::npos && answer.substr(at + 10).starts_with("true");
}

}  // namespace quendal::loadgen
