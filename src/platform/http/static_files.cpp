/*
 * Maps a request path to a file under a root directory and fills the response with a status,
 * headers and either an inline body or a reference to part of the file. The directory handler sets
 * Cache-Control first, then cleans the path, opens the file and serves it from its descriptor and
 * stat data. Last-Modified is set before the preconditions run, and these run before the range is
 * parsed, because If-Range can cancel it. The ETag is only read from the response headers, so a
 * layer that wants tag comparison must set it beforehand.
 */
#include "platform/http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/http/mime.h"
#include "platform/http/path_clean.h"

namespace quendal::http {
namespace {

// Files up to this size are read into the answer; larger ones are streamed
// by the server from the file.
constexpr uint64_t kInlineBodyBytes = 64 * 1024;
constexpr std::size_t kSniffBytes = 512;

// 31536000 seconds is 365 days. This suits only an address that changes together with the file,
// since a cache need not ask again within that time.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "public, max-age=0, must-revalidate";

// ---- small text helpers ----

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsHeaderSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && IsHeaderSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsHeaderSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Also strips vertical tab and form feed, which TrimHeaderSpace leaves in place.
std::string_view TrimAsciiSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The extension of the last path element, from its last ".", or "".
std::string_view Extension(std::string_view path) {
  // `i` stays one past the character looked at, so the unsigned index cannot wrap below zero. The
  // dot is part of the result: "a/b.tar.gz" gives ".gz", while "a.d/b" stops at the slash and
  // gives "".
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

// `rel` (no leading "/") under `dir`; an empty `dir` is the working directory.
std::string JoinDir(std::string_view dir, std::string_view rel) {
  if (dir.empty()) return std::string(rel);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

// The directory as an absolute path without a trailing "/" ("" for "/").
std::string AbsoluteRoot(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir.empty() ? std::string(".") : dir, ec);
  // If the path cannot be made absolute, the directory is used as given. Normalising "/srv/."
  // leaves "/srv/", which is why trailing slashes are cut afterwards.
  std::string root = ec ? (dir.empty() ? std::string(".") : dir) : abs.lexically_normal().string();
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

// ---- HTTP dates ----

constexpr std::array<std::string_view, 7> kShortDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  // The names come from fixed English tables because strftime would follow the locale. The views
  // cover whole string literals, so data() is null-terminated as %s requires.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kShortDays[tm.tm_wday % 7].data(), tm.tm_mday,
                kMonths[tm.tm_mon % 12].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Days from 1970-01-01 to the given Gregorian date, negative before it. For 1994-11-06: era 4, yoe
// 394, doy 250, doe 144155, and 4 * 146097 + 144155 - 719468 = 9075.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years: January of year 0 becomes y
  // = -1, which gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The fraction gives the days before the month, counted from March: 0 for March, 31 for April,
  // 61 for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// `month` must be 1 to 12, as it indexes the table; ToUnixSeconds checks that before it calls.
int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// A cursor over a date text; every step consumes on success only.
class DateScanner {
 public:
  // Holds a view only, so the text must outlive the scanner.
  explicit DateScanner(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view lit) {
    if (rest_.substr(0, lit.size()) != lit) return false;
    rest_.remove_prefix(lit.size());
    return true;
  }
  // Gives true in either case so that it fits into a chain of && steps. After a Literal(" ") it
  // lets both "Nov  6" and "Nov 16" through.
  bool OptionalSpace() {
    if (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
    return true;
  }
  // Exactly `n` digits.
  bool Fixed(std::size_t n, int& out) {
    // `out` is written only after all `n` characters have proved to be digits.
    if (rest_.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!IsDigit(rest_[i])) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    out = v;
    return true;
  }
  // One or two digits.
  bool Short(int& out) {
    // Takes the second character whenever it is a digit, so "8:49" gives 8 and "16 " gives 16.
    if (rest_.empty() || !IsDigit(rest_[0])) return false;
    return Fixed(rest_.size() > 1 && IsDigit(rest_[1]) ? 2 : 1, out);
  }
  // One of the names, compared without regard to case; gives its index.
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& out) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view name = names[i];
      // Names differ in length, so one longer than the remaining text is passed over while a
      // shorter one may still fit.
      if (rest_.size() < name.size()) continue;
      bool same = true;
      for (std::size_t j = 0; j < name.size() && same; ++j) same = LowerAscii(rest_[j]) == LowerAscii(name[j]);
      if (same) {
        rest_.remove_prefix(name.size());
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // A time-zone abbreviation such as "GMT" or "PST", taken as UTC.
  bool ZoneAbbreviation() {
    // Only capitals count. Any three letters pass, but four or five must end in "T": "CEST" is
    // accepted, "ABCD" is not.
    std::size_t n = 0;
    while (n < rest_.size() && rest_[n] >= 'A' && rest_[n] <= 'Z') ++n;
    const bool ok = n == 3 || ((n == 4 || n == 5) && rest_[n - 1] == 'T');
    if (ok) rest_.remove_prefix(n);
    return ok;
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct DateFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Checks the ranges the scanner leaves open; negative values cannot occur because it reads digits
// only. The month is tested before DaysInMonth uses it as an index. Second 60 is refused.
// 1994-11-06 08:49:37 gives 9075 * 86400 + 31777 = 784111777.
std::optional<int64_t> ToUnixSeconds(const DateFields& f) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > DaysInMonth(f.year, f.month)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return DaysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// The hour may have one digit, but minute and second need two: "8:49:37" passes, "08:9:37" does
// not.
bool ScanClock(DateScanner& s, DateFields& f) {
  return s.Short(f.hour) && s.Literal(":") && s.Fixed(2, f.minute) && s.Literal(":") && s.Fixed(2, f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> ParseImfFixdate(std::string_view text) {
  DateScanner s(text);
  DateFields f;
  // The weekday must be a known name, but it is not compared with the date.
  int ignored = 0;
  if (!(s.Name(kShortDays, ignored) && s.Literal(", ") && s.Fixed(2, f.day) && s.Literal(" ") &&
        s.Name(kMonths, f.month) && s.Literal(" ") && s.Fixed(4, f.year) && s.Literal(" ") && ScanClock(s, f) &&
        s.Literal(" GMT") && s.AtEnd())) {
    return std::nullopt;
  }
  // Name gives a zero-based index, while ToUnixSeconds counts January as 1.
  f.month += 1;
  return ToUnixSeconds(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<int64_t> ParseRfc850(std::string_view text) {
  DateScanner s(text);
  DateFields f;
  int ignored = 0;
  if (!(s.Name(kLongDays, ignored) && s.Literal(", ") && s.Fixed(2, f.day) && s.Literal("-") &&
        s.Name(kMonths, f.month) && s.Literal("-") && s.Fixed(2, f.year) && s.Literal(" ") && ScanClock(s, f) &&
        s.Literal(" ") && s.ZoneAbbreviation() && s.AtEnd())) {
    return std::nullopt;
  }
  f.month += 1;
  // Two-digit years from 69 up belong to the 1900s, the others to the 2000s: 94 becomes 1994, 69
  // becomes 1969 and 68 becomes 2068.
  f.year += f.year >= 69 ? 1900 : 2000;
  return ToUnixSeconds(f);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> ParseAsctime(std::string_view text) {
  DateScanner s(text);
  DateFields f;
  int ignored = 0;
  // The year follows the clock in this form, and no zone is given; the time is taken as UTC.
  if (!(s.Name(kShortDays, ignored) && s.Literal(" ") && s.Name(kMonths, f.month) && s.Literal(" ") &&
        s.OptionalSpace() && s.Short(f.day) && s.Literal(" ") && ScanClock(s, f) && s.Literal(" ") &&
        s.Fixed(4, f.year) && s.AtEnd())) {
    return std::nullopt;
  }
  f.month += 1;
  return ToUnixSeconds(f);
}

// An HTTP date in any of the three forms HTTP/1.1 accepts, as Unix seconds.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // Each parser must consume the whole text and the weekday part differs between the forms, so at
  // most one can succeed and the order does not change the result.
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850(text)) return t;
  return ParseAsctime(text);
}

// ---- entity tags (only ever compared with an ETag another layer set) ----

// The first entity tag of `s` and the text after it; empty when malformed.
std::pair<std::string_view, std::string_view> ScanEtag(std::string_view s) {
  // Both returned views point into the caller's text. The tag keeps its quotes and its "W/"
  // prefix, which the match functions rely on.
  s = TrimHeaderSpace(s);
  std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // `start` is 2 only when two characters were found, so the subtraction cannot wrap. At least the
  // two quotes must follow.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Blanks, control bytes and 0x7F are not allowed inside a tag; bytes from 0x80 up are.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// A weak tag begins with "W", so the test for a leading quote rejects it even when both sides are
// identical.
bool EtagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

// Ignores the weak mark on either side: W/"a" matches "a".
bool EtagWeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// ---- conditional requests ----

enum class Cond { kNone, kTrue, kFalse };

bool IsGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// Walks a list of entity tags; `star` is the answer for "*", `match` tells
// whether one tag matches.
template <class Match>
Cond WalkEtagList(std::string_view list, Cond star, Cond matched, Cond none, Match match) {
  // Stray commas and blanks are skipped. A malformed tag ends the walk with `none`, but a match
  // found before it has already been returned.
  for (;;) {
    list = TrimHeaderSpace(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return star;
    auto [etag, rest] = ScanEtag(list);
    if (etag.empty()) break;
    if (match(etag)) return matched;
    list = rest;
  }
  return none;
}

// "*" holds even when the response carries no ETag, whereas a listed tag can then never match and
// the result is kFalse.
Cond CheckIfMatch(const Request& req, const std::string& etag) {
  const std::string header = req.Header("If-Match");
  if (header.empty()) return Cond::kNone;
  return WalkEtagList(header, Cond::kTrue, Cond::kTrue, Cond::kFalse,
                      [&](std::string_view tag) { return EtagStrongMatch(tag, etag); });
}

// The answers are reversed against CheckIfMatch: a match makes the condition false, which leads to
// 304 or 412. Weak comparison is enough here, as a cached copy need only be equivalent.
Cond CheckIfNoneMatch(const Request& req, const std::string& etag) {
  const std::string header = req.Header("If-None-Match");
  if (header.empty()) return Cond::kNone;
  return WalkEtagList(header, Cond::kFalse, Cond::kFalse, Cond::kTrue,
                      [&](std::string_view tag) { return EtagWeakMatch(tag, etag); });
}

// Whole seconds only, because HTTP dates carry no fraction; comparing finer times would make an
// unchanged file look newer than its own Last-Modified.
struct ModTime {
  int64_t seconds = 0;
  bool known = false;  // false for the Unix epoch itself, as for an unset time
};

Cond CheckIfUnmodifiedSince(const Request& req, const ModTime& mtime) {
  const std::string header = req.Header("If-Unmodified-Since");
  if (header.empty() || !mtime.known) return Cond::kNone;
  // A date that cannot be parsed makes the header count as absent rather than as a failed
  // condition.
  const auto t = ParseHttpDate(header);
  if (!t) return Cond::kNone;
  return mtime.seconds <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& req, const ModTime& mtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  const std::string header = req.Header("If-Modified-Since");
  if (header.empty() || !mtime.known) return Cond::kNone;
  const auto t = ParseHttpDate(header);
  if (!t) return Cond::kNone;
  // The same second counts as unmodified, so a client that sends back the Last-Modified it
  // received gets a 304.
  return mtime.seconds <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const Request& req, const std::string& etag, const ModTime& mtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  const std::string header = req.Header("If-Range");
  if (header.empty()) return Cond::kNone;
  // The header holds either a tag or a date. What does not scan as a tag is tried as a date below.
  if (auto [tag, rest] = ScanEtag(header); !tag.empty()) {
    return EtagStrongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  }
  if (!mtime.known) return Cond::kFalse;
  const auto t = ParseHttpDate(header);
  // The date must be equal, not merely later, because parts of two different versions must not be
  // joined. An unreadable date gives kFalse, and so the whole file.
  return t && *t == mtime.seconds ? Cond::kTrue : Cond::kFalse;
}

// A 304 has no body, so the headers describing one are removed. Last-Modified is dropped when an
// ETag already identifies the version.
void WriteNotModified(Response& res) {
  res.headers.Del("Content-Type");
  res.headers.Del("Content-Length");
  res.headers.Del("Content-Encoding");
  if (!res.headers.Get("ETag").empty()) res.headers.Del("Last-Modified");
  res.status = 304;
  res.body.clear();
  res.file.reset();
}

void WritePreconditionFailed(Response& res) {
  res.status = 412;
  res.body.clear();
  res.file.reset();
}

// Answers the preconditions that end the request (412, 304) and gives true
// then; else gives the Range header still to honour ("" for none).
bool AnswerPreconditions(const Request& req, Response& res, const ModTime& mtime, std::string& range) {
  const std::string etag = res.headers.Get("ETag");
  Cond cond = CheckIfMatch(req, etag);
  // The date is consulted only when there is no If-Match, which takes precedence over it.
  if (cond == Cond::kNone) cond = CheckIfUnmodifiedSince(req, mtime);
  if (cond == Cond::kFalse) {
    WritePreconditionFailed(res);
    return true;
  }
  // If-None-Match overrides If-Modified-Since: with kTrue the date is not looked at, even if it
  // alone would give a 304.
  switch (CheckIfNoneMatch(req, etag)) {
    case Cond::kFalse:
      if (IsGetOrHead(req)) {
        WriteNotModified(res);
      } else {
        WritePreconditionFailed(res);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(req, mtime) == Cond::kFalse) {
        WriteNotModified(res);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = req.Header("Range");
  // Only a failed If-Range drops the range; kNone, the result without that header, keeps it.
  if (!range.empty() && CheckIfRange(req, etag, mtime) == Cond::kFalse) range.clear();
  return false;
}

// ---- byte ranges ----

std::optional<uint64_t> ParseDecimal(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so the loop
  // needs no overflow check.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// What a Range header asks of a file of `size` bytes. Anything but one
// satisfiable range, or ranges that all lie past the end, is ignored and the
// whole file is served.
struct RangeRequest {
  enum Kind { kWhole, kOne, kUnsatisfiable } kind = kWhole;
  ByteRange range;
};

// For a file of 1000 bytes, "bytes=0-499" gives start 0 and length 500, "bytes=-200" gives 800 and
// 200, and "bytes=900-" gives 900 and 100.
RangeRequest ParseRange(std::string_view header, uint64_t size) {
  RangeRequest out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return out;
  header.remove_prefix(kPrefix.size());

  std::vector<ByteRange> ranges;
  bool past_end = false;
  while (true) {
    const std::size_t comma = header.find(',');
    const std::string_view spec = TrimHeaderSpace(header.substr(0, comma));
    if (!spec.empty()) {
      const std::size_t dash = spec.find('-');
      // `out` is still kWhole here, so one malformed element voids the entire header, including
      // valid ranges before it.
      if (dash == std::string_view::npos) return out;
      const std::string_view first = TrimHeaderSpace(spec.substr(0, dash));
      const std::string_view last = TrimHeaderSpace(spec.substr(dash + 1));
      if (first.empty()) {
        // The final `last` bytes; a suffix of none selects nothing.
        const auto n = ParseDecimal(last);
        if (!n) return out;
        // A suffix longer than the file is cut to the whole file.
        const uint64_t take = *n < size ? *n : size;
        if (take == 0) {
          past_end = true;
        } else {
          ranges.push_back({size - take, take});
        }
      } else {
        const auto start = ParseDecimal(first);
        if (!start) return out;
        if (*start >= size) {
          past_end = true;
        } else if (last.empty()) {
          ranges.push_back({*start, size - *start});
        } else {
          const auto end = ParseDecimal(last);
          if (!end || *end < *start) return out;
          // `*start` is below `size` here, so `size - 1` cannot wrap. With 1000 bytes, "990-2000"
          // stops at 999 and has length 10.
          const uint64_t stop = *end < size ? *end : size - 1;
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // The header is unsatisfiable only if no element fits. Without `past_end`, as for "bytes=" or
  // commas alone, the whole file is served.
  if (ranges.empty()) {
    if (past_end) out.kind = RangeRequest::kUnsatisfiable;
    return out;
  }
  // Elements past the end do not count: on 1000 bytes "0-9,5000-" is served as the single range
  // 0-9. Two or more fitting ranges leave kWhole.
  if (ranges.size() == 1) {
    out.kind = RangeRequest::kOne;
    out.range = ranges.front();
  }
  return out;
}

// ---- serving ----

class FileDescriptor {
 public:
  // Takes ownership of `fd`; a negative value is held but not closed.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and by then the number could belong to another
  // file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An error answer of the file server; the cache and validator headers meant
// for the file do not apply to it.
void ServeError(Response& res, std::string_view text, int status) {
  res.headers.Del("Cache-Control");
  res.headers.Del("Content-Encoding");
  res.headers.Del("ETag");
  res.headers.Del("Last-Modified");
  PlainError(res, text, status);
}

void ServeNotFound(Response& res) { ServeError(res, "404 page not found", 404); }
void ServeInternalError(Response& res) { ServeError(res, "500 Internal Server Error", 500); }

// `err` is an errno value. ENOTDIR arises when a file stands in the middle of the path, as in
// "a.css/b", so it counts as missing. Other causes, such as running out of descriptors, give 500.
void ServeOpenError(Response& res, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return ServeNotFound(res);
    case EACCES:
    case EPERM:
      return ServeError(res, "403 Forbidden", 403);
    default:
      return ServeInternalError(res);
  }
}

// Reads `length` bytes at `offset`; false on a read error or a file that
// became shorter.
bool ReadExactly(int fd, uint64_t offset, uint64_t length, std::string& out) {
  // The buffer gets its full length at once, so after a failure it holds unread bytes and the
  // caller must discard it. Callers keep `length` to at most kInlineBodyBytes.
  out.resize(static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may deliver less than asked, hence the loop. It does not move the file position, so
    // sniffing the head does not disturb the later body read.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file came before `length` bytes were read.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The bytes a sniffer looks at: up to the first 512.
bool ReadHead(int fd, uint64_t size, std::string& out) {
  return ReadExactly(fd, 0, size < kSniffBytes ? size : kSniffBytes, out);
}

// `st` must come from `fd` itself, so that size and time describe the opened file. The descriptor
// remains the caller's to close.
void ServeOpenFile(const Request& req, Response& res, std::string_view name, const std::string& full_path, int fd,
                   const struct stat& st) {
  const ModTime mtime{static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0};
  if (mtime.known) res.headers.Set("Last-Modified", FormatHttpDate(mtime.seconds));

  std::string range_header;
  if (AnswerPreconditions(req, res, mtime, range_header)) return;

  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A type set by the caller wins, then the extension, and only then is the file read. This comes
  // after the preconditions, so a 304 costs no read.
  if (!res.headers.Has("Content-Type")) {
    std::string type = MimeTypeByExtension(Extension(name));
    if (type.empty()) {
      std::string head;
      if (!ReadHead(fd, size, head)) return ServeInternalError(res);
      type = SniffContentType(head);
    }
    res.headers.Set("Content-Type", type);
  }

  const RangeRequest ranges = ParseRange(range_header, size);
  if (ranges.kind == RangeRequest::kUnsatisfiable) {
    // Tells the client the real size; ServeError leaves this header in place.
    res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
    return ServeError(res, "invalid range: failed to overlap", 416);
  }
  ByteRange send{0, size};
  res.status = 200;
  if (ranges.kind == RangeRequest::kOne) {
    send = ranges.range;
    res.status = 206;
    // The header names the last byte inclusively: start 800 and length 200 of 1000 give "bytes
    // 800-999/1000". ParseRange yields no empty range, so subtracting 1 is sound.
    res.headers.Set("Content-Range", "bytes " + std::to_string(send.start) + "-" +
                                         std::to_string(send.start + send.length - 1) + "/" + std::to_string(size));
  }
  res.headers.Set("Accept-Ranges", "bytes");

  res.file.reset();
  res.body.clear();
  // The length to send decides, not the file size, so a small range of a large file is also read
  // inline.
  if (send.length <= kInlineBodyBytes) {
    if (!ReadExactly(fd, send.start, send.length, res.body)) {
      res.body.clear();
      return ServeInternalError(res);
    }
  } else {
    // Passes on the path and range, not the descriptor, which is closed when ServeRegularFile
    // returns.
    res.file = FileBody{full_path, send.start, send.length};
  }
}

void ServeFile(const Request& req, Response& res, const std::string& root) {
  // A NUL would end the C string given to open early and so name a different file.
  if (req.path.find('\0') != std::string::npos) return ServeNotFound(res);
  const std::string clean = CleanPath(req.path.empty() || req.path.front() != '/' ? "/" + req.path : req.path);
  // A trailing "/" names a directory (the mount root among them): never listed.
  if (clean.back() == '/') return ServeNotFound(res);
  ServeRegularFile(req, res, root + clean);
}

}  // namespace

void ServeRegularFile(const Request& req, Response& res, const std::string& full_path) {
  if (full_path.empty() || full_path.find('\0') != std::string::npos) return ServeNotFound(res);
  // O_NONBLOCK keeps open from waiting on a pipe without a writer, as the file type is checked
  // only afterwards. O_NOCTTY stops a terminal from becoming the controlling one, and O_CLOEXEC
  // keeps the descriptor out of executed programs.
  const int fd = ::open(full_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return ServeOpenError(res, errno);
  FileDescriptor file(fd);
  struct stat st {};
  // Asks the descriptor rather than the path, so the answer holds for the opened file even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return ServeOpenError(res, errno);
  // Directories are reported as missing; so are pipes, sockets and devices,
  // which a static file server has no business opening.
  if (!S_ISREG(st.st_mode)) return ServeNotFound(res);

  // Without a "/" rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
  const std::string_view name = std::string_view(full_path).substr(full_path.rfind('/') + 1);
  ServeOpenFile(req, res, name, full_path, fd, st);
}

void SetVersionedStaticCacheHeaders(Response& res, const Request& req, const std::string& dir) {
  if (req.path.find('\0') != std::string::npos) return;
  std::string_view path = req.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string clean = CleanPath("/" + std::string(path));

  std::string ext(Extension(clean));
  for (char& c : ext) c = LowerAscii(c);
  if (ext != ".css" && ext != ".js" && ext != ".mjs") return;

  struct stat st {};
  const std::string full = JoinDir(dir.empty() ? "." : dir, std::string_view(clean).substr(1));
  if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;

  const std::string mtime = std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec));
  const std::string version(TrimAsciiSpace(req.QueryValue("v")));
  // Compared as text: for a file modified at 1700000000, "v=1700000000" gives the immutable
  // lifetime, while "v=01700000000" must revalidate.
  res.headers.Set("Cache-Control", version == mtime ? kImmutable : kRevalidate);
}

Handler NewNoDirListingFileServer(std::string dir) {
  // Computed once, before `dir` is moved into the handler, so a later change of working directory
  // does not move the root.
  std::string root = AbsoluteRoot(dir);
  return [dir = std::move(dir), root = std::move(root)](Request& req, Response& res) {
    // Must precede ServeFile, which completes the response. Its error answers remove the header
    // again, while a 304 keeps it.
    SetVersionedStaticCacheHeaders(res, req, dir);
    ServeFile(req, res, root);
  };
}

Handler StripPrefix(std::string prefix, Handler next) {
  if (prefix.empty()) return next;
  return [prefix = std::move(prefix), next = std::move(next)](Request& req, Response& res) {
    // Compares characters, not path elements. "/static" turns "/static/a.css" into "/a.css", while
    // "/static/" leaves "a.css", to which ServeFile adds the slash again.
    const bool path_has = req.path.compare(0, prefix.size(), prefix) == 0;
    const bool raw_has = req.raw_path.empty() || req.raw_path.compare(0, prefix.size(), prefix) == 0;
    if (!path_has || !raw_has) return NotFound(res);

    // The handler sees the shortened paths; the caller gets its own back.
    struct Restore {
      Request& req;
      std::string path, raw_path;
      // Doing this in a destructor restores the paths even when `next` throws.
      ~Restore() {
        req.path = std::move(path);
        req.raw_path = std::move(raw_path);
      }
    } restore{req, req.path, req.raw_path};
    req.path.erase(0, prefix.size());
    if (!req.raw_path.empty()) req.raw_path.erase(0, prefix.size());
    next(req, res);
  };
}

}  // namespace quendal::http
