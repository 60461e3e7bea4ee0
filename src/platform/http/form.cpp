#include "platform/http/form.h"

#include "platform/text/ascii_text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "platform/http/url.h"

namespace quendal::http {
namespace {

constexpr std::size_t kMaxPartHeaderBytes = 10000;
constexpr std::size_t kMaxParts = 1000;
constexpr std::size_t kMaxBoundaryLength = 70;

// ---- Character classes (RFC 2045 tokens, RFC 7230 field names) ----

bool IsTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

bool IsFieldNameChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeftSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- Media types with parameters (RFC 2045, RFC 2231 extended values) ----

// Splits off the leading token of `s`.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return {s.substr(0, i), s.substr(i)};
}

// Reads a token or a quoted-string. In a quoted-string a backslash escapes
// only a special character; before anything else it stays a literal
// backslash, which keeps unescaped Windows paths ("C:\dir\a.txt") whole.
// Returns nullopt when no value is there or a quote is left open.
std::optional<std::pair<std::string, std::string_view>> ConsumeValue(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    auto [token, rest] = ConsumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::make_pair(std::string(token), rest);
  }
  std::string value;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return std::make_pair(std::move(value), s.substr(i + 1));
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      value.push_back(s[i + 1]);
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    value.push_back(c);
  }
  return std::nullopt;
}

// "type/subtype" or a bare "type", both tokens.
bool IsValidMediaType(std::string_view type) {
  auto [main, rest] = ConsumeToken(type);
  if (main.empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  auto [sub, tail] = ConsumeToken(rest.substr(1));
  return !sub.empty() && tail.empty();
}

// The value of an RFC 2231 extended parameter: charset'language'%XX-text.
// Only UTF-8 and US-ASCII are understood.
std::optional<std::string> DecodeExtendedValue(std::string_view value) {
  const std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = ToLower(value.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PathUnescape(value.substr(second + 1));
}

struct ParsedMediaType {
  std::string type;                           // lower-cased
  std::map<std::string, std::string> params;  // names lower-cased; empty when malformed
  bool params_ok = true;

  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

// Parses "type/subtype; name=value; ...". Nullopt when the type itself is
// malformed; malformed or conflicting parameters leave `params` empty.
std::optional<ParsedMediaType> ParseMediaTypeParams(std::string_view text) {
  const std::size_t semi = text.find(';');
  ParsedMediaType parsed;
  parsed.type = ToLower(TrimSpace(text.substr(0, semi)));
  if (!IsValidMediaType(parsed.type)) return std::nullopt;
  if (semi == std::string_view::npos) return parsed;

  std::map<std::string, std::string> extended;  // "name*" values, keyed by the plain name
  std::string_view rest = text.substr(semi);
  auto fail = [&parsed]() {
    parsed.params.clear();
    parsed.params_ok = false;
    return parsed;
  };
  while (true) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return fail();
    rest = TrimLeftSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is harmless
    auto [raw_name, after_name] = ConsumeToken(rest);
    // "*" is a token character, so "name*" and "name*0" arrive here whole.
    if (raw_name.empty()) return fail();
    std::string name = ToLower(raw_name);
    rest = TrimLeftSpace(after_name);
    if (rest.empty() || rest.front() != '=') return fail();
    rest = TrimLeftSpace(rest.substr(1));
    auto value = ConsumeValue(rest);
    if (!value) return fail();
    rest = value->second;

    const std::size_t star = name.find('*');
    std::map<std::string, std::string>* target = &parsed.params;
    if (star != std::string::npos) {
      // Only the single-piece form "name*" is used; continuations are ignored.
      if (star + 1 != name.size()) continue;
      name.resize(star);
      target = &extended;
    }
    auto [it, inserted] = target->emplace(name, value->first);
    if (!inserted && it->second != value->first) return fail();
  }
  for (auto& [name, raw] : extended) {
    if (auto decoded = DecodeExtendedValue(raw)) parsed.params[name] = std::move(*decoded);
  }
  return parsed;
}

bool IsBoundaryChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '\'': case '(': case ')': case '+': case '_': case ',': case '-': case '.':
    case '/': case ':': case '=': case '?': case ' ':
      return true;
    default:
      return false;
  }
}

// RFC 2046: 1 to 70 boundary characters, not ending with a blank.
bool IsValidBoundary(std::string_view boundary) {
  if (boundary.empty() || boundary.size() > kMaxBoundaryLength || boundary.back() == ' ') return false;
  for (char c : boundary) {
    if (!IsBoundaryChar(c)) return false;
  }
  return true;
}

// ---- Error texts ----

// A double-quoted rendering of `s` for error messages, unprintable bytes as \xNN.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u >= 0x20 && u < 0x7f) {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0f]);
    }
  }
  out.push_back('"');
  return out;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first malformed escape in `s` (at most three bytes from its "%").
std::string_view BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    const bool good = i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2]);
    if (!good) return s.substr(i, 3);
    i += 2;
  }
  return {};
}

// ---- multipart/form-data ----

quendal::Error TooLarge() { return quendal::Error{"multipart: message too large"}; }
quendal::Error Truncated() { return quendal::Error{"multipart: unexpected end of body"}; }

std::string BaseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

struct PartHeaders {
  std::optional<std::string> disposition;
  std::optional<std::string> content_type;
};

// The bytes of a multipart body held in memory.
class MemorySource {
 public:
  explicit MemorySource(std::string_view body) : body_(body) {}
  std::size_t size() const { return body_.size(); }
  // Up to `n` bytes from `at` (fewer at the end), valid until the next call.
  std::string_view Window(std::size_t at, std::size_t n) { return body_.substr(std::min(at, body_.size()), n); }
  // The longest line read at once; a longer one counts as cut off.
  static constexpr std::size_t kMaxLine = std::string_view::npos;
  std::size_t Find(std::string_view needle, std::size_t from) const { return body_.find(needle, from); }
  std::string Copy(std::size_t at, std::size_t n) const { return std::string(body_.substr(at, n)); }

 private:
  std::string_view body_;
};

// The bytes of a multipart body in a file, read in pieces: only a window of
// it is ever in memory.
class FileSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(static_cast<std::size_t>(size)) {}
  std::size_t size() const { return size_; }
  std::string_view Window(std::size_t at, std::size_t n) {
    if (at >= size_) return {};
    n = std::min(n, size_ - at);
    window_.resize(n);
    if (!ReadAt(at, window_.data(), n)) {
      failed_ = true;
      return {};
    }
    return window_;
  }
  static constexpr std::size_t kMaxLine = 64 * 1024;
  std::size_t Find(std::string_view needle, std::size_t from) {
    constexpr std::size_t kChunk = 256 * 1024;
    std::string& chunk = find_buffer_;
    while (from < size_ && size_ - from >= needle.size()) {
      const std::size_t n = std::min(kChunk + needle.size(), size_ - from);
      chunk.resize(n);
      if (!ReadAt(from, chunk.data(), n)) {
        failed_ = true;
        return std::string_view::npos;
      }
      const std::size_t at = std::string_view(chunk).find(needle);
      if (at != std::string_view::npos) return from + at;
      if (n < needle.size()) break;
      from += n - needle.size() + 1;  // a match may start in the last bytes
    }
    return std::string_view::npos;
  }
  std::string Copy(std::size_t at, std::size_t n) {
    std::string out(n, '\0');
    if (!ReadAt(at, out.data(), n)) failed_ = true;
    return out;
  }
  bool failed() const { return failed_; }

 private:
  bool ReadAt(std::size_t at, char* out, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_;
  std::size_t size_;
  std::string window_;
  std::string find_buffer_;  // kept between searches, which follow one another
  bool failed_ = false;
};

// Walks a multipart body. `nl_` is "\r\n" unless the first delimiter line
// ended with a bare "\n"; then every delimiter is taken in that style.
template <class Source>
class MultipartScanner {
 public:
  MultipartScanner(Source& body, std::string_view boundary)
      : body_(body), dash_boundary_("--" + std::string(boundary)) {}

  Status Run(Values& values, std::vector<FormFilePart>& files) {
    // Preamble: lines up to the first delimiter line are ignored.
    while (true) {
      const std::string_view line = LineAt(pos_);
      if (IsDelimiterLine(line, /*first=*/true)) {
        pos_ += line.size();
        break;
      }
      if (IsFinalLine(line)) return Status::Ok();
      if (line.empty() || line.back() != '\n') return Truncated();
      pos_ += line.size();
    }
    nl_dash_boundary_ = std::string(nl_) + dash_boundary_;

    std::size_t parts = 0;
    while (true) {
      if (++parts > kMaxParts) return TooLarge();
      PartHeaders headers;
      if (Status st = ReadHeaders(headers); !st) return st;

      std::size_t content_end = 0;
      std::size_t next_line = 0;
      if (!FindContentEnd(content_end, next_line)) return Truncated();
      const std::size_t content_start = pos_;

      // The part counts only once a well-formed delimiter closes it.
      const std::string_view line = LineAt(next_line);
      const bool more = IsDelimiterLine(line, /*first=*/false);
      const bool last = !more && IsFinalLine(line);
      if (!more && !last) {
        return line.empty() || line.back() != '\n' ? Truncated()
                                                   : quendal::Error{"multipart: malformed delimiter line"};
      }
      const std::size_t line_size = line.size();
      AddPart(headers, content_start, content_end - content_start, values, files);
      if (last) return Status::Ok();
      pos_ = next_line + line_size;
    }
  }

 private:
  // The line starting at `at`, with its "\n" when there is one.
  std::string_view LineAt(std::size_t at) {
    const std::string_view window = body_.Window(at, Source::kMaxLine);
    const std::size_t nl = window.find('\n');
    return window.substr(0, nl == std::string_view::npos ? std::string_view::npos : nl + 1);
  }

  static std::string_view SkipBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    return s;
  }

  // "--boundary", optional blanks, then the line break.
  bool IsDelimiterLine(std::string_view line, bool first) {
    if (!line.starts_with(dash_boundary_)) return false;
    const std::string_view rest = SkipBlanks(line.substr(dash_boundary_.size()));
    if (first && rest == "\n") {
      nl_ = "\n";
      return true;
    }
    return rest == nl_;
  }

  // "--boundary--", optional blanks, then the line break or the end.
  bool IsFinalLine(std::string_view line) const {
    if (!line.starts_with(dash_boundary_) || !line.substr(dash_boundary_.size()).starts_with("--")) {
      return false;
    }
    const std::string_view rest = SkipBlanks(line.substr(dash_boundary_.size() + 2));
    return rest.empty() || rest == nl_;
  }

  // After "--boundary" in the content: does a delimiter line start there?
  // Blanks, a line break, "--" or the end of the body say yes; anything
  // else ("--boundaryX") is part of the content.
  bool BoundaryEndsAt(std::size_t at) {
    const std::string_view next = body_.Window(at, 2);
    if (next.empty()) return true;
    const char c = next[0];
    if (IsBlank(c) || c == '\r' || c == '\n') return true;
    return c == '-' && next.size() > 1 && next[1] == '-';
  }

  // Finds the end of the content starting at pos_: the line break before the
  // next delimiter (or pos_ itself when the delimiter follows the headers at
  // once), and the start of the delimiter line. Each byte is looked at a
  // bounded number of times.
  bool FindContentEnd(std::size_t& content_end, std::size_t& next_line) {
    if (body_.Window(pos_, dash_boundary_.size()) == dash_boundary_ &&
        BoundaryEndsAt(pos_ + dash_boundary_.size())) {
      content_end = next_line = pos_;
      return true;
    }
    std::size_t from = pos_;
    while (true) {
      const std::size_t at = body_.Find(nl_dash_boundary_, from);
      if (at == std::string_view::npos) return false;
      if (BoundaryEndsAt(at + nl_dash_boundary_.size())) {
        content_end = at;
        next_line = at + nl_.size();
        return true;
      }
      // The boundary has no line-break bytes, so no match can start inside this one.
      from = at + nl_dash_boundary_.size();
    }
  }

  // Reads header lines up to the blank line; pos_ ends at the content.
  Status ReadHeaders(PartHeaders& headers) {
    std::size_t used = 0;
    std::optional<std::string>* last = nullptr;  // the tracked field a folded line continues
    bool any = false;
    while (true) {
      const std::size_t budget = kMaxPartHeaderBytes - used;
      const std::string_view window = body_.Window(pos_, budget);
      const std::size_t nl = window.find('\n');
      if (nl == std::string_view::npos) {
        return pos_ + window.size() >= body_.size() ? Truncated() : TooLarge();
      }
      used += nl + 1;
      std::string_view line = window.substr(0, nl);
      pos_ += nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) return Status::Ok();

      if (IsBlank(line.front())) {
        if (!any) return quendal::Error{"multipart: malformed part header"};
        if (last != nullptr && *last) {
          (**last).push_back(' ');
          (**last).append(TrimBlanks(line));
        }
        continue;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return quendal::Error{"multipart: malformed part header"};
      }
      const std::string_view name = line.substr(0, colon);
      for (char c : name) {
        if (!IsFieldNameChar(c)) return quendal::Error{"multipart: malformed part header"};
      }
      any = true;
      last = nullptr;
      std::optional<std::string>* field = nullptr;
      if (text::EqualFoldAscii(name, "Content-Disposition")) field = &headers.disposition;
      if (text::EqualFoldAscii(name, "Content-Type")) field = &headers.content_type;
      if (field != nullptr && !*field) {  // the first of a repeated field counts
        *field = std::string(TrimBlanks(line.substr(colon + 1)));
        last = field;
      }
    }
  }

  void AddPart(const PartHeaders& headers, std::size_t at, std::size_t size, Values& values,
               std::vector<FormFilePart>& files) {
    if (!headers.disposition) return;
    const auto disposition = ParseMediaTypeParams(*headers.disposition);
    if (!disposition || disposition->type != "form-data") return;
    std::string name = disposition->Param("name");
    if (name.empty()) return;
    const std::string file_name = disposition->Param("filename");
    if (file_name.empty()) {
      values.Add(std::move(name), body_.Copy(at, size));
      return;
    }
    FormFilePart file;
    file.field_name = std::move(name);
    file.file_name = BaseName(file_name);
    // Left empty when the part declares no type, so that callers can tell
    // "not declared" from a declared type and choose their own default.
    file.content_type = headers.content_type ? *headers.content_type : std::string();
    file.offset = at;
    file.size = size;
    files.push_back(std::move(file));
  }

  Source& body_;
  std::string dash_boundary_;
  std::string_view nl_ = "\r\n";
  std::string nl_dash_boundary_;
  std::size_t pos_ = 0;
};

}  // namespace

Status ParseUrlEncodedBody(std::string_view body, Values& out) {
  std::optional<quendal::Error> first_error;
  auto note = [&first_error](std::string message) {
    if (!first_error) first_error = quendal::Error{std::move(message)};
  };
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) {
      note("invalid semicolon separator in query");
      continue;
    }
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view raw_key = piece.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    auto key = QueryUnescape(raw_key);
    auto value = key ? QueryUnescape(raw_value) : std::nullopt;
    if (!key || !value) {
      note("invalid URL escape " + Quote(BadEscape(key ? raw_value : raw_key)));
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  if (first_error) return *first_error;
  return Status::Ok();
}

std::string MediaType(std::string_view content_type) {
  std::string type = ToLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
  return IsValidMediaType(type) ? type : std::string();
}

std::string MultipartBoundary(std::string_view content_type) {
  const auto parsed = ParseMediaTypeParams(content_type);
  if (!parsed || parsed->type != "multipart/form-data") return {};
  std::string boundary = parsed->Param("boundary");
  return IsValidBoundary(boundary) ? boundary : std::string();
}

Status ParseMultipartParts(std::string_view body, std::string_view boundary, Values& values,
                           std::vector<FormFilePart>& files) {
  if (!IsValidBoundary(boundary)) return quendal::Error{"multipart: invalid boundary"};
  MemorySource source(body);
  return MultipartScanner<MemorySource>(source, boundary).Run(values, files);
}

Status ParseMultipartFile(int fd, uint64_t size, std::string_view boundary, Values& values,
                          std::vector<FormFilePart>& files) {
  if (!IsValidBoundary(boundary)) return quendal::Error{"multipart: invalid boundary"};
  FileSource source(fd, size);
  Status st = MultipartScanner<FileSource>(source, boundary).Run(values, files);
  if (source.failed()) return quendal::Error{"multipart: reading the body failed"};
  return st;
}

Status ParseMultipartBody(std::string_view body, std::string_view boundary, Values& values,
                          std::vector<FormFile>& files) {
  std::vector<FormFilePart> parts;
  Status st = ParseMultipartParts(body, boundary, values, parts);
  for (FormFilePart& part : parts) {
    files.push_back(FormFile{std::move(part.field_name), std::move(part.file_name), std::move(part.content_type),
                             std::string(body.substr(part.offset, part.size))});
  }
  return st;
}

}  // namespace quendal::http
