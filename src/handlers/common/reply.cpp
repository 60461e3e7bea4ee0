/*
 * Writes the JSON answers of handlers and holds the request helpers they share. Each writer
 * assembles its envelope as text with the keys already in sorted order, and WriteBody then
 * replaces the type, status and body in one place. Values are serialized before they are joined
 * in, so a new envelope key must be placed by hand in its sorted position. The client address
 * helpers share one process-wide proxy list, which is swapped under a mutex and read through a
 * shared pointer. The redirect filter and the integer parser keep no state.
 */
#include "handlers/common/reply.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "infra/i18n/translate.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Replaces the body instead of appending, so when two writers run on one response the later answer
// stands alone.
void WriteBody(http::Response& w, int status, std::string body) {
  w.headers.Set("Content-Type", kJsonContentType);
  w.status = status;
  w.file.reset();
  body += '\n';
  w.body = std::move(body);
}

// Going through the JSON writer escapes quotes, backslashes and control characters; the result
// includes its surrounding quotes.
std::string Quote(std::string_view text) { return json::Dump(Json(std::string(text))); }

std::string_view Bool(bool b) { return b ? "true" : "false"; }

// An ordered object with its own keys sorted, its values left as they are
// (a map holding records).
std::string DumpAsMap(const OrderedJson& data) {
  if (data.is_null()) return "{}";
  if (!data.is_object()) return json::DumpOrdered(data);
  // The entries hold views and pointers into `data`, which avoids copying the records and is valid
  // because `data` outlives them.
  std::vector<std::pair<std::string_view, const OrderedJson*>> entries;
  entries.reserve(data.size());
  for (auto it = data.begin(); it != data.end(); ++it) entries.emplace_back(it.key(), &it.value());
  // Pairs compare by key first. {"b":{"z":1,"a":2},"a":0} is written as {"a":0,"b":{"z":1,"a":2}}:
  // the outer keys are sorted, the inner ones are not.
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  for (const auto& [key, value] : entries) {
    if (out.size() > 1) out += ',';
    out += Quote(key);
    out += ':';
    out += json::DumpOrdered(*value);
  }
  out += '}';
  return out;
}

// The plain JSON type already keeps its keys sorted, so only null needs special treatment.
std::string DumpAsMap(const Json& data) { return data.is_null() ? "{}" : json::Dump(data); }

template <class J>
void PayloadBody(http::Response& w, bool success, const J& data) {
  WriteBody(w, 200, "{\"data\":" + DumpAsMap(data) + ",\"success\":" + std::string(Bool(success)) + "}");
}

// `data` is serialized JSON and is inserted as it is; passing raw text here would break the body.
void OKBody(http::Response& w, const std::string& data, std::string_view message) {
  WriteBody(w, 200, "{\"data\":" + data + ",\"message\":" + Quote(message) + ",\"success\":true}");
}

void ErrDataBody(http::Response& w, int status, std::string_view message, const std::string& data) {
  WriteBody(w, status,
            "{\"data\":" + data + ",\"error_code\":" + std::to_string(status) + ",\"message\":" + Quote(message) +
                ",\"success\":false}");
}

// The trusted proxies in force; replaced whole, read under the lock.
struct ProxySetting {
  std::mutex mu;
  // Starts as an empty list, not a null pointer, so readers can dereference it without a check.
  std::shared_ptr<const http::TrustedProxies> proxies = std::make_shared<const http::TrustedProxies>();
};

ProxySetting& Proxies() {
  static ProxySetting setting;
  return setting;
}

}  // namespace

namespace reply_detail {

void WritePayload(http::Response& w, bool success, const nlohmann::ordered_json& data) {
  PayloadBody(w, success, data);
}

// Does not go through DumpAsMap, so a null stays null and the outer keys are not sorted here.
void WriteOK(http::Response& w, const nlohmann::ordered_json& data, std::string_view message) {
  OKBody(w, json::DumpOrdered(data), message);
}

void WriteErrData(http::Response& w, int status, std::string_view message, const nlohmann::ordered_json& data) {
  ErrDataBody(w, status, message, DumpAsMap(data));
}

void WriteJSON(http::Response& w, int status, const nlohmann::ordered_json& value) {
  WriteBody(w, status, json::DumpOrdered(value));
}

}  // namespace reply_detail

void JSONMsg(http::Response& w, int status, bool success, std::string_view message) {
  WriteBody(w, status, "{\"message\":" + Quote(message) + ",\"success\":" + std::string(Bool(success)) + "}");
}

void JSONPayload(http::Response& w, bool success, const nlohmann::json& data) { PayloadBody(w, success, data); }

void JSONPayloadUnauthorized(http::Response& w, std::string_view message) {
  if (text::IsBlank(message)) {
    JSONMsg(w, 401, false, T("handlers.http.unauthorized"));
  } else {
    JSONMsg(w, 401, false, message);
  }
}

void WriteOK(http::Response& w, const nlohmann::json& data, std::string_view message) {
  OKBody(w, json::Dump(data), message);
}

void WriteErr(http::Response& w, int error_code, int status, std::string_view message) {
  WriteBody(w, status,
            "{\"error_code\":" + std::to_string(error_code) + ",\"message\":" + Quote(message) +
                ",\"success\":false}");
}

void JSONWriteErrData(http::Response& w, int status, std::string_view message, const nlohmann::json& data) {
  ErrDataBody(w, status, message, DumpAsMap(data));
}

void WriteLoadFailed(http::Response& w, std::string_view context, const Error& error) {
  log::Info(std::string(context) + ": " + error.message);
  JSONMsg(w, 500, false, T("handlers.err_load_failed"));
}

void WriteLoginJSON(http::Response& w, bool success, std::string_view message, std::string_view redirect) {
  std::string body = "{\"message\":" + Quote(message);
  // Added between the two other keys because "redirect" sorts after "message" and before
  // "success".
  if (!text::IsBlank(redirect)) body += ",\"redirect\":" + Quote(redirect);
  body += ",\"success\":" + std::string(Bool(success)) + "}";
  WriteBody(w, 200, std::move(body));
}

void WriteJSON(http::Response& w, int status, const nlohmann::json& value) {
  WriteBody(w, status, json::Dump(value));
}

bool IsAjaxRequest(const http::Request& r) {
  if (r.Header("X-Requested-With") == "XMLHttpRequest") return true;
  if (r.FormValue("_ajax") == "1") return true;
  return r.Header("Accept").find("application/json") != std::string::npos;
}

std::string GetClientIP(const http::Request& r) {
  std::shared_ptr<const http::TrustedProxies> proxies;
  {
    // The lock covers only the pointer copy. The copy keeps this list alive while the address is
    // worked out, even if SetTrustedProxies installs another one meanwhile.
    ProxySetting& setting = Proxies();
    std::lock_guard<std::mutex> lock(setting.mu);
    proxies = setting.proxies;
  }
  return http::ClientIP(r, *proxies);
}

bool FromTrustedProxy(const http::Request& r) {
  std::shared_ptr<const http::TrustedProxies> proxies;
  {
    ProxySetting& setting = Proxies();
    std::lock_guard<std::mutex> lock(setting.mu);
    proxies = setting.proxies;
  }
  return http::PeerIsTrustedProxy(r, *proxies);
}

void SetTrustedProxies(http::TrustedProxies proxies) {
  // Built before the lock is taken, so readers wait only for the pointer swap. Requests holding
  // the old list finish with it.
  auto next = std::make_shared<const http::TrustedProxies>(std::move(proxies));
  ProxySetting& setting = Proxies();
  std::lock_guard<std::mutex> lock(setting.mu);
  setting.proxies = std::move(next);
}

std::string SafeRedirect(std::string_view target) {
  const std::string_view t = text::TrimSpace(target);
  if (t.empty() || t[0] != '/') return {};
  // Browsers read "//host" as another host and treat a backslash like a slash, so "/\host" would
  // also leave the site. A lone "/" passes.
  if (t.size() > 1 && (t[1] == '/' || t[1] == '\\')) return {};
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    // Browsers drop tabs and line breaks inside a URL, so "/", a tab and "/host" would turn into
    // "//host" after the check above.
    if (c < 0x20 || c == 0x7F) return {};
    // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < t.size()) {
      const auto next = static_cast<unsigned char>(t[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return {};
    }
  }
  return std::string(t);
}

int64_t ParseWholeInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // The negative range reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d > limit without computing it. For 9223372036854775808 the last step has n =
    // 922337203685477580 and d = 8; (limit - 8) / 10 is 922337203685477579, so it overflows and
    // the maximum is returned. The loop runs on after an overflow because a later non-digit must
    // still give 0.
    if (!overflow && n > (limit - d) / 10) overflow = true;
    if (!overflow) n = n * 10 + d;
  }
  if (overflow) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // 2^63 has no positive int64 form, so the minimum is returned directly instead of being negated.
  if (negative) return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

}  // namespace quendal
