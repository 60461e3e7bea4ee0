/*
 * Implements the value types a server handler works with: header and parameter lists, cookies, the
 * parsed request and the response being built. Lookups scan small lists in insertion order, so the
 * first match wins and repeated names are kept. A request parses its query and form on first use
 * and keeps the results, with the form built on top of the query. On the way out, cookies are
 * cleaned and turned into header text before they join the response, and the error and redirect
 * helpers replace whatever status, body and file the response held.
 */
#include "platform/http/http_types.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "platform/text/ascii_text.h"
#include "platform/http/form.h"
#include "platform/http/path_clean.h"
#include "platform/http/url.h"

namespace quendal::http {
namespace {

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 7230 token characters, which cookie names must consist of.
bool IsTokenChar(unsigned char c) {
  // Rejects control bytes, the space, DEL and everything beyond ASCII before the separators are
  // searched.
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsValidCookieName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Blank and comma pass here although they need quoting. The double quote, semicolon and backslash
// fail because they would end or escape the value inside the header.
bool IsCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Drops bytes a cookie value may not hold; quotes a value with a blank or a comma.
std::string SanitizeCookieValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    if (IsCookieValueByte(static_cast<unsigned char>(c))) out.push_back(c);
  }
  // Quoting is decided on the cleaned text, so dropped bytes have no say. For example, a;b becomes
  // ab and stays bare, while a;b c becomes ab c and is wrapped in quotes. An empty result also
  // stays bare.
  if (!out.empty() && (out.front() == ' ' || out.front() == ',' || out.back() == ' ' || out.back() == ',' ||
                       out.find_first_of(" ,") != std::string::npos)) {
    return "\"" + out + "\"";
  }
  return out;
}

// Dropping the semicolon and control bytes keeps a path from starting another cookie attribute or
// header line.
std::string SanitizeCookiePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != ';') out.push_back(c);
  }
  return out;
}

bool IsValidCookieDomain(std::string_view domain) {
  // The 255-byte limit is checked before the leading dot is removed, so the dot counts towards it.
  if (domain.empty() || domain.size() > 255) return false;
  if (domain.front() == '.') domain.remove_prefix(1);
  // A domain that was just a dot is empty by now and is refused.
  if (domain.empty()) return false;
  for (char c : domain) {
    // The cast matters: isalnum is undefined for negative char values, which bytes above 0x7f can
    // be.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  }
  return true;
}

// Formats in UTC whatever the server's time zone. In the default C locale, 0 gives "Thu, 01 Jan
// 1970 00:00:00 GMT".
std::string HttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Works byte by byte, so one UTF-8 character becomes several escapes: é (C3 A9) turns into %C3%A9.
// ASCII passes unchanged, including an existing percent sign, so escapes already present are not
// doubled.
std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  size_t start = 0;
  // The bound includes value.size() so that an empty last piece is still examined; start then
  // becomes size + 1 and the loop ends.
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    // Compares whole list items, not substrings: "keep-alive, Upgrade" holds the token upgrade,
    // but "upgrades" does not.
    if (EqualsIgnoreCase(TrimSpaces(value.substr(start, end - start)), token)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return text::EqualFoldAscii(a, b); }

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  // A missing field and a field with an empty value both give an empty string; Has tells them
  // apart.
  for (const auto& [k, v] : fields_) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first collapses repeated fields into one, which lands at the end of the list. The
  // arguments must not point into a field being removed, because Del destroys its text before Add
  // reads it.
  Del(name);
  Add(name, value);
}

// Keeps fields of the same name, which Set-Cookie relies on: each cookie needs its own header
// line.
void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualsIgnoreCase(f.first, name); }),
                fields_.end());
}

// ---- Values ----

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    // Keys compare exactly, unlike header names, which ignore case.
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == key; });
}

void Values::Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

// The pointer refers to an element of files, so it holds only while that list lives and is not
// changed. When several files share a field name, the first is returned.
const FormFile* FormData::File(std::string_view field_name) const {
  for (const auto& f : files) {
    if (f.field_name == field_name) return &f;
  }
  return nullptr;
}

// ---- Cookie ----

Cookie LaxCookie(std::string_view name, std::string_view value, int64_t max_age, bool http_only, bool secure) {
  Cookie c;
  c.name = std::string(name);
  c.value = std::string(value);
  c.path = "/";
  // Storing the number always sets the field, so even 0 makes ToHeader write a Max-Age attribute.
  c.max_age = max_age;
  c.http_only = http_only;
  c.secure = secure;
  c.same_site = SameSite::kLax;
  return c;
}

std::string Cookie::ToHeader() const {
  // An invalid name yields an empty string, which SetCookie takes as the sign to add no header.
  if (!IsValidCookieName(name)) return {};
  std::string out = name + "=" + SanitizeCookieValue(value);
  if (!path.empty()) out += "; Path=" + SanitizeCookiePath(path);
  // An invalid domain is left out while the cookie is still sent; browsers then limit it to the
  // host that set it.
  if (!domain.empty() && IsValidCookieDomain(domain)) {
    out += "; Domain=";
    out += domain.front() == '.' ? domain.substr(1) : domain;
  }
  if (expires) out += "; Expires=" + HttpDate(*expires);
  // Zero and negative ages both become Max-Age=0, which tells the browser to drop the cookie at
  // once. Leaving max_age unset omits the attribute.
  if (max_age) out += "; Max-Age=" + std::to_string(*max_age > 0 ? *max_age : 0);
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
    case SameSite::kUnset: break;
  }
  return out;
}

// ---- Request ----

const Values& Request::Query() const {
  // Parsed once: later changes to raw_query are not seen after the first call.
  if (!query_) query_ = ParseQuery(raw_query);
  return *query_;
}

std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (const auto& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpaces(rest.substr(0, semi));
      // Moves on before any check below can skip the part, so each continue still makes progress.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = TrimSpaces(part.substr(0, eq));
      if (key != name || !IsValidCookieName(key)) continue;
      std::string_view val = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      // Removes one surrounding pair of quotes, undoing what SanitizeCookieValue adds. The length
      // check keeps a lone quote from counting as both ends.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      bool valid = std::all_of(val.begin(), val.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return IsCookieValueByte(u) || c == ' ' || c == ',';
      });
      // A bad value does not end the search; a later cookie of the same name may still be
      // returned. No usable match gives nullopt, distinct from a cookie that is present but empty.
      if (!valid) continue;
      return std::string(val);
    }
  }
  return std::nullopt;
}

const FormData& Request::Form() const {
  if (form_) return *form_;
  FormData form;
  // For other methods the body is not parsed, and the form holds the query values alone.
  const bool has_body = method == "POST" || method == "PUT" || method == "PATCH";
  if (has_body) {
    const std::string content_type = headers.Get("Content-Type");
    const std::string media = MediaType(content_type);
    if (media == "application/x-www-form-urlencoded") {
      Status st = ParseUrlEncodedBody(body, form.body_values);
      // A parse error is recorded, not returned, so callers must look at error themselves. The
      // merge below still runs with whatever values were stored.
      if (!st) form.error = st.error().message;
    } else if (media == "multipart/form-data") {
      const std::string boundary = MultipartBoundary(content_type);
      if (boundary.empty()) {
        form.error = "no multipart boundary param in Content-Type";
      } else {
        Status st = ParseMultipartBody(body, boundary, form.body_values, form.files);
        if (!st) form.error = st.error().message;
      }
    }
  }
  // Body values go in before query values, so Get on the merged list prefers the body: with a=1 in
  // the body and a=2 in the query it returns 1, and GetAll returns both.
  for (const auto& [k, v] : form.body_values.All()) form.values.Add(k, v);
  for (const auto& [k, v] : Query().All()) form.values.Add(k, v);
  form_ = std::move(form);
  return *form_;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  // Overwrites an existing name in place, so names stay unique and PathValue sees the latest
  // value.
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

// ---- Response ----

void Response::SetCookie(const Cookie& cookie) {
  std::string value = cookie.ToHeader();
  if (!value.empty()) headers.Add("Set-Cookie", value);
}

void Response::AcceptWebSocket(WebSocketHandler handler) {
  // Replaces any status set earlier; 101 is the answer that switches the connection to another
  // protocol.
  status = 101;
  websocket_ = std::make_shared<WebSocketHandler>(std::move(handler));
}

// ---- Helpers ----

void PlainError(Response& res, std::string_view text, int status) {
  // A length set for an earlier body would no longer fit the text written below.
  res.headers.Del("Content-Length");
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.file.reset();
  res.body.assign(text);
  res.body.push_back('\n');
}

void NotFound(Response& res) { PlainError(res, "404 page not found", 404); }

void Redirect(const Request& req, Response& res, std::string_view url_in, int status) {
  std::string url(url_in);
  // Targets with a scheme or a leading // are sent without being resolved or path-cleaned.
  const bool has_scheme_or_host = url.rfind("//", 0) == 0 || url.find("://") != std::string::npos;
  if (!has_scheme_or_host) {
    if (url.empty() || url[0] != '/') {
      std::string old = req.path.empty() ? "/" : req.path;
      // Resolves against the directory of the request path: from /a/b, the target c?x=1 becomes
      // /a/c?x=1.
      url = old.substr(0, old.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is set aside so that path cleaning cannot alter slashes or dots inside it.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Remembered before cleaning so that a closing slash can be put back if CleanPath removes it.
    const bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  // Must be read before the type is set below, since the later body check asks whether the handler
  // had chosen one.
  const bool had_content_type = res.headers.Has("Content-Type");
  res.headers.Set("Location", HexEscapeNonAscii(url));
  if (!had_content_type && (req.method == "GET" || req.method == "HEAD")) {
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
  }
  res.status = status;
  res.file.reset();
  res.body.clear();
  // HEAD gets the same content type but no body. A handler's own content type suppresses the link
  // page, though the old body is cleared either way.
  if (!had_content_type && req.method == "GET") {
    res.body = "<a href=\"" + text::HtmlEscape(url) + "\">" + StatusText(status) + "</a>.\n\n";
  }
}

std::string StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Unknown codes give an empty text, so callers must cope with a missing reason phrase.
    default: return {};
  }
}

bool IsWebSocketUpgrade(const Request& req) {
  // Both headers are required, and both are matched as comma-separated lists without regard to
  // case.
  if (!HeaderHasToken(req.headers.Get("Connection"), "upgrade")) return false;
  return HeaderHasToken(req.headers.Get("Upgrade"), "websocket");
}

}  // namespace quendal::http
