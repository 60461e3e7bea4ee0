/*
 * Builds shortened display forms of personal data and the HTML element that pairs such a form with
 * the full value. PrivacyHTML normalises the kind, PrivacyMaskByKind picks the mask for it, and
 * the results are escaped last. The masks cut trimmed text into characters with SplitRunes and
 * rejoin a few from either end around asterisks, while URLs and e-mail addresses are first taken
 * apart and their pieces masked separately. No state is kept between calls; the character lists
 * are views into the caller's text, which must outlive them.
 */
#include "services/common/privacy_mask.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/text/unicode_space.h"
#include "services/common/utf8_runes.h"

namespace quendal {
namespace {

using Runes = std::vector<std::string_view>;

std::string Join(const Runes& runes, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < runes.size(); ++i) out.append(runes[i]);
  return out;
}

std::string Head(const Runes& r, std::size_t n) { return Join(r, 0, std::min(n, r.size())); }
std::string Tail(const Runes& r, std::size_t n) { return Join(r, r.size() - std::min(n, r.size()), r.size()); }

// Gives one part more than there are separators and keeps empty parts, so the result is never
// empty: "a..b" gives "a", "" and "b". MaskDisplayIP and MaskURLHost index the parts on the
// strength of this.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool Contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

}  // namespace

std::string PrivacyMaskKeepEnds(std::string_view text, int head, int tail) {
  const Runes r = text::SplitRunes(text::TrimSpace(text));
  if (r.empty()) return "";
  // The counts are widened to 64 bits so that head + tail cannot overflow int.
  const int64_t h = std::max(head, 0);
  const int64_t t = std::max(tail, 0);
  const auto n = static_cast<int64_t>(r.size());
  if (h + t < n) {
    return Head(r, static_cast<std::size_t>(h)) + "***" + Tail(r, static_cast<std::size_t>(t));
  }
  if (n == 1) return "*";
  // Reached when the ends would cover the whole text, so fewer characters are shown than were
  // asked for: "ab" with head 2 gives "a***", not "ab".
  return Head(r, 1) + "***";
}

std::string MaskText(std::string_view text) {
  const Runes r = text::SplitRunes(text::TrimSpace(text));
  const std::size_t n = r.size();
  if (n == 0) return "";
  if (n == 1) return "*";
  // Two characters get no tail, since first plus last would show the whole text.
  if (n == 2) return Head(r, 1) + "***";
  if (n <= 4) return Head(r, 1) + "***" + Tail(r, 1);
  return Head(r, 2) + "***" + Tail(r, 1);
}

std::string MaskUsername(std::string_view text) { return MaskText(text); }

std::string MaskEmailDomain(std::string_view domain) {
  const std::string_view d = text::TrimSpace(domain);
  if (d.empty()) return "***";
  const std::size_t last_dot = d.rfind('.');
  if (last_dot == std::string_view::npos) return PrivacyMaskKeepEnds(d, 1, 0);
  // The labels before the last dot are masked as one text, so "mail.example.com" becomes
  // "ma***.com" and the number of subdomains does not show.
  return PrivacyMaskKeepEnds(d.substr(0, last_dot), 2, 0) + "." + std::string(d.substr(last_dot + 1));
}

std::string MaskEmail(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  if (t.empty()) return "";
  const std::size_t at = t.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == t.size() - 1) return MaskText(t);
  return PrivacyMaskKeepEnds(t.substr(0, at), 2, 0) + "@" + MaskEmailDomain(t.substr(at + 1));
}

std::string MaskPhone(std::string_view text) {
  const Runes r = text::SplitRunes(text::TrimSpace(text));
  const std::size_t n = r.size();
  if (n == 0) return "";
  if (n == 1) return "*";
  if (n <= 4) return Head(r, 1) + "***";
  if (n <= 7) return Head(r, 2) + "***" + Tail(r, 2);
  // At the shortest length here, 8, three and four characters are shown and one is hidden:
  // "12345678" gives "123****5678". The tier above likewise hides at least one.
  return Head(r, 3) + "****" + Tail(r, 4);
}

std::string MaskDisplayIP(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  if (t.empty()) return "";
  if (Contains(t, ":") && !Contains(t, ".")) {
    const auto groups = Split(t, ':');
    // The ":" found above guarantees two groups. Either may be empty: "::1" splits into "", "" and
    // "1" and gives "::****".
    return std::string(groups[0]) + ":" + std::string(groups[1]) + ":****";
  }
  const auto parts = Split(t, '.');
  if (parts.size() == 4) return std::string(parts[0]) + ".***.***." + std::string(parts[3]);
  return MaskText(t);
}

bool NetParseIPLite(std::string_view text) {
  const auto parts = Split(text, '.');
  if (parts.size() != 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

std::string MaskURLHost(std::string_view host) {
  const std::string_view h = text::TrimSpace(host);
  if (h.empty()) return "***";
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return "[***]";
  if (NetParseIPLite(h)) return MaskDisplayIP(h);
  const auto labels = Split(h, '.');
  if (labels.size() == 1) return PrivacyMaskKeepEnds(labels[0], 2, 0);
  std::string out;
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    out += PrivacyMaskKeepEnds(labels[i], 2, 0);
    out += ".";
  }
  out += labels.back();
  return out;
}

std::string MaskDisplayURL(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  if (t.empty()) return "";

  std::string scheme;
  bool has_scheme = false;
  std::string_view rest = t;
  if (const std::size_t sep = t.find("://"); sep != std::string_view::npos) {
    has_scheme = true;
    scheme = text::AsciiLower(t.substr(0, sep));
    rest = t.substr(sep + 3);
  }

  const std::size_t slash = rest.find('/');
  std::string_view host_port = rest.substr(0, slash);
  // A query or fragment may follow the host with no slash between, as in "example.com?q=1", so the
  // authority must end there too.
  host_port = host_port.substr(0, host_port.find_first_of("?#"));
  const bool has_tail =
      (slash != std::string_view::npos && slash + 1 < rest.size()) || rest.find_first_of("?#") != std::string_view::npos;

  host_port = text::TrimSpace(host_port);
  if (host_port.empty()) return MaskText(t);

  // Credentials in the authority ("user:password@host") are never shown.
  std::string userinfo;
  // Must come before the port is split off, because a password is also preceded by a colon.
  // Searching for the last "@" drops a password that contains one as a whole.
  if (const std::size_t at = host_port.rfind('@'); at != std::string_view::npos) {
    userinfo = "***@";
    host_port = host_port.substr(at + 1);
  }

  std::string_view host = host_port;
  std::string_view port;
  // Colons inside an IPv6 literal are not port separators, so only one right after "]" counts:
  // "[::1]:8080" gives host "[::1]" and port ":8080". The port keeps its colon and can be appended
  // as it is.
  if (const std::size_t close = host_port.find("]:"); close != std::string_view::npos) {
    host = host_port.substr(0, close + 1);
    port = host_port.substr(close + 1);
  } else if (const std::size_t colon = host_port.rfind(':');
             colon != std::string_view::npos && !Contains(host_port, "]")) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon);
  }

  std::string out;
  if (has_scheme) out = scheme + "://";
  out += userinfo;
  out += MaskURLHost(host);
  out += port;
  if (has_tail) out += "/***";
  return out;
}

std::string PrivacyMaskByKind(std::string_view kind, std::string_view value) {
  if (kind == "ip") return MaskDisplayIP(value);
  if (kind == "url") return MaskDisplayURL(value);
  if (kind == "email") return MaskEmail(value);
  if (kind == "phone") return MaskPhone(value);
  if (kind == "username") return MaskUsername(value);
  return MaskText(value);
}

std::string PrivacyEscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string PrivacyHTML(std::string_view kind, std::string_view value) {
  const std::string_view full = text::TrimSpace(value);
  if (full.empty()) return "";
  std::string k = text::AsciiLower(text::TrimSpace(kind));
  if (k.empty()) k = "text";
  // The mask works on the raw value and escaping follows; the other way round, the mask would
  // count and cut the characters of entities such as "&amp;".
  const std::string masked = PrivacyMaskByKind(k, full);
  const std::string ek = PrivacyEscapeHTML(k);

  std::string out;
  out += "<span class=\"kx-privacy kx-privacy--" + ek + "\" data-privacy-kind=\"" + ek +
         "\" tabindex=\"0\" title=\"悬停显示完整\">";
  out += "<span class=\"kx-privacy__mask\">" + PrivacyEscapeHTML(masked) + "</span>";
  out += "<span class=\"kx-privacy__full\">" + PrivacyEscapeHTML(full) + "</span>";
  out += "</span>";
  return out;
}

}  // namespace quendal
