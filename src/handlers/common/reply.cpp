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
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

void WriteBody(http::Response& w, int status, std::string body) {
  w.headers.Set("Content-Type", kJsonContentType);
  w.status = status;
  w.file.reset();
  body += '\n';
  w.body = std::move(body);
}

std::string Quote(std::string_view text) { return json::Dump(Json(std::string(text))); }

std::string_view Bool(bool b) { return b ? "true" : "false"; }

// An ordered object with its own keys sorted, its values left as they are
// (a map holding records).
std::string DumpAsMap(const OrderedJson& data) {
  if (data.is_null()) return "{}";
  if (!data.is_object()) return json::DumpOrdered(data);
  std::vector<std::pair<std::string_view, const OrderedJson*>> entries;
  entries.reserve(data.size());
  for (auto it = data.begin(); it != data.end(); ++it) entries.emplace_back(it.key(), &it.value());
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

std::string DumpAsMap(const Json& data) { return data.is_null() ? "{}" : json::Dump(data); }

template <class J>
void PayloadBody(http::Response& w, bool success, const J& data) {
  WriteBody(w, 200, "{\"data\":" + DumpAsMap(data) + ",\"success\":" + std::string(Bool(success)) + "}");
}

void OKBody(http::Response& w, const std::string& data, std::string_view message) {
  WriteBody(w, 200, "{\"data\":" + data + ",\"message\":" + Quote(message) + ",\"success\":true}");
}

void ErrDataBody(http::Response& w, int status, std::string_view message, const std::string& data) {
  WriteBody(w, status,
            "{\"data\":" + data + ",\"error_code\":" + std::to_string(status) + ",\"message\":" + Quote(message) +
                ",\"success\":false}");
}

// Go's %v of a float64: the shortest digits that read back to the same
// number, in %e form when the decimal exponent is below -4 or 6 and above.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e+06"
  const std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(sci);

  std::string out;
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-') {
      out += '-';
    } else if (c != '.') {
      digits += c;
    }
  }
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Go's default form of a time: "2006-01-02 15:04:05 -0700 MST", local zone.
std::string FormatTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
  long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld%02ld %s", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 3600,
                (offset % 3600) / 60, tm.tm_zone != nullptr ? tm.tm_zone : "");
  return buf;
}

// A whole base-10 integer with an optional sign, clamped to the int64 range;
// 0 for anything else.
int64_t ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<uint64_t>(c - '0');
    if (!overflow && n > (limit - d) / 10) overflow = true;
    if (!overflow) n = n * 10 + d;
  }
  if (overflow) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (negative) return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// The trusted proxies in force; replaced whole, read under the lock.
struct ProxySetting {
  std::mutex mu;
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

void WriteLoginJSON(http::Response& w, bool success, std::string_view message, std::string_view redirect) {
  std::string body = "{\"message\":" + Quote(message);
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

std::string ToString(const DbValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const DbBytes& b) const { return b.data; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const DbTime& t) const { return FormatTime(t.unix_seconds); }
  };
  return std::visit(Visitor{}, v);
}

int64_t ToInt64(const DbValue& v) {
  struct Visitor {
    int64_t operator()(std::monostate) const { return 0; }
    int64_t operator()(const std::string& s) const { return ParseInt64(s); }
    int64_t operator()(const DbBytes& b) const { return ParseInt64(b.data); }
    int64_t operator()(int64_t n) const { return n; }
    int64_t operator()(uint64_t n) const { return ParseInt64(std::to_string(n)); }
    int64_t operator()(double d) const {
      if (std::isnan(d)) return 0;
      // 2^63 is exact as a double; anything at or past it does not fit.
      if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
      if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);  // truncates toward zero
    }
    int64_t operator()(bool) const { return 0; }          // "true" / "false"
    int64_t operator()(const DbTime&) const { return 0; }  // a date text
  };
  return std::visit(Visitor{}, v);
}

std::string GetClientIP(const http::Request& r) {
  std::shared_ptr<const http::TrustedProxies> proxies;
  {
    ProxySetting& setting = Proxies();
    std::lock_guard<std::mutex> lock(setting.mu);
    proxies = setting.proxies;
  }
  return http::ClientIP(r, *proxies);
}

void SetTrustedProxies(http::TrustedProxies proxies) {
  auto next = std::make_shared<const http::TrustedProxies>(std::move(proxies));
  ProxySetting& setting = Proxies();
  std::lock_guard<std::mutex> lock(setting.mu);
  setting.proxies = std::move(next);
}

std::string SafeRedirect(std::string_view target) {
  const std::string_view t = text::TrimSpace(target);
  if (t.empty() || t[0] != '/') return {};
  if (t.size() > 1 && (t[1] == '/' || t[1] == '\\')) return {};
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7F) return {};
    // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < t.size()) {
      const auto next = static_cast<unsigned char>(t[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return {};
    }
  }
  return std::string(t);
}

}  // namespace quendal
