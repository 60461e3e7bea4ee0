/*
 * Binds method-and-path patterns to handlers and picks the handler for each request. Binding
 * parses a pattern into segments, compares it with each bound route as sets of requests, refuses
 * equals and partial overlaps, and inserts it so that more specific routes come first. The index
 * by first segment is then rebuilt in that same order, so a lookup can stop at the first route
 * that fits. Serve and BodyRuleFor share one resolution step, which yields a match, a redirect or
 * neither. Binding changes the route list and the index without a lock, so it must be finished
 * before requests are served.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/http/path_clean.h"
#include "platform/http/url.h"

namespace quendal::http {

namespace {

// One segment of a pattern's path.
struct Segment {
  // kTail comes from a trailing slash and is the last segment of its pattern. It takes one or more
  // remaining segments, the first of which may be empty.
  enum Kind { kLiteral, kWildcard, kTail };
  Kind kind = kLiteral;
  std::string text;  // the decoded literal, or the wildcard's name
};

// A parsed pattern has at least one segment ("/" is a single tail), which HasTail and Reindex rely
// on when they call back() and front().
struct Pattern {
  std::string text;    // as bound
  std::string method;  // "" for every method
  std::vector<Segment> segments;

  bool HasTail() const { return segments.back().kind == Segment::kTail; }
};

// How the requests taken by one pattern relate to those of another.
enum class Relation { kEquivalent, kMoreSpecific, kMoreGeneral, kDisjoint, kOverlaps };

// The relation seen from the other side; the symmetric ones stay as they are.
Relation Inverse(Relation r) {
  switch (r) {
    case Relation::kMoreSpecific: return Relation::kMoreGeneral;
    case Relation::kMoreGeneral: return Relation::kMoreSpecific;
    default: return r;
  }
}

// The relation of the product of two sets given the relation of each factor.
Relation Combine(Relation a, Relation b) {
  switch (a) {
    case Relation::kEquivalent: return b;
    case Relation::kDisjoint: return Relation::kDisjoint;
    case Relation::kOverlaps: return b == Relation::kDisjoint ? Relation::kDisjoint : Relation::kOverlaps;
    case Relation::kMoreSpecific:
    case Relation::kMoreGeneral:
      if (b == Relation::kEquivalent) return a;
      // One factor is narrower and the other wider, so neither set contains the other. "GET
      // /a/{x}" against "/a/b" has the narrower method but the wider path: both take GET /a/b, and
      // the result is kOverlaps.
      if (b == Inverse(a)) return Relation::kOverlaps;
      return b;
  }
  return Relation::kDisjoint;
}

// Must agree with MethodMatches: an empty method takes everything and GET includes HEAD. If the
// two drifted apart, the route order would no longer put the most specific match first.
Relation CompareMethods(const std::string& a, const std::string& b) {
  if (a == b) return Relation::kEquivalent;
  if (a.empty()) return Relation::kMoreGeneral;
  if (b.empty()) return Relation::kMoreSpecific;
  if (a == "GET" && b == "HEAD") return Relation::kMoreGeneral;
  if (a == "HEAD" && b == "GET") return Relation::kMoreSpecific;
  return Relation::kDisjoint;
}

// Compares by what each segment can take, so wildcard names play no part: "/{a}" and "/{b}" are
// equivalent. A tail is wider than a wildcard, since it also takes an empty segment and further
// ones.
Relation CompareSegments(const Segment& a, const Segment& b) {
  if (a.kind == Segment::kTail && b.kind == Segment::kTail) return Relation::kEquivalent;
  if (a.kind == Segment::kTail) return Relation::kMoreGeneral;
  if (b.kind == Segment::kTail) return Relation::kMoreSpecific;
  if (a.kind == Segment::kWildcard && b.kind == Segment::kWildcard) return Relation::kEquivalent;
  if (a.kind == Segment::kWildcard) return Relation::kMoreGeneral;
  if (b.kind == Segment::kWildcard) return Relation::kMoreSpecific;
  return a.text == b.text ? Relation::kEquivalent : Relation::kDisjoint;
}

Relation ComparePaths(const Pattern& a, const Pattern& b) {
  const std::size_t na = a.segments.size();
  const std::size_t nb = b.segments.size();
  // Without a tail a pattern takes paths of exactly its own segment count, so different counts
  // share no request.
  if (na != nb && !a.HasTail() && !b.HasTail()) return Relation::kDisjoint;
  Relation rel = Relation::kEquivalent;
  const std::size_t common = std::min(na, nb);
  for (std::size_t i = 0; i < common; ++i) {
    rel = Combine(rel, CompareSegments(a.segments[i], b.segments[i]));
    if (rel == Relation::kDisjoint) return rel;
  }
  if (na == nb) return rel;
  // The shorter one must end in a tail that covers the other's remainder.
  if (na < nb && a.HasTail()) return Combine(rel, Relation::kMoreGeneral);
  if (nb < na && b.HasTail()) return Combine(rel, Relation::kMoreSpecific);
  // The longer pattern needs more segments than the shorter one can take. "/a" and "/a/" end up
  // here: as patterns they are disjoint and can both be bound.
  return Relation::kDisjoint;
}

Relation Compare(const Pattern& a, const Pattern& b) {
  const Relation methods = CompareMethods(a.method, b.method);
  if (methods == Relation::kDisjoint) return methods;
  return Combine(methods, ComparePaths(a, b));
}

// A request path both patterns take, for the conflict message.
std::string CommonPath(const Pattern& a, const Pattern& b) {
  // Past the end of the shorter pattern its last segment, a tail, stands in. A literal on either
  // side decides the text, so "/{a}/b" and "/c/{d}" give "/c/b"; two tails at the end add nothing
  // after the slash.
  const std::size_t n = std::max(a.segments.size(), b.segments.size());
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& sa = a.segments[std::min(i, a.segments.size() - 1)];
    const Segment& sb = b.segments[std::min(i, b.segments.size() - 1)];
    out.push_back('/');
    if (sa.kind == Segment::kLiteral) {
      out += sa.text;
    } else if (sb.kind == Segment::kLiteral) {
      out += sb.text;
    } else if (sa.kind == Segment::kWildcard || sb.kind == Segment::kWildcard || i + 1 < n) {
      out += "x";
    }
  }
  return PathEscape(out);
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Turns the bound text into segments, or returns an error that quotes the text and the reason.
// "GET /static/" becomes method "GET", the literal "static" and a tail.
Result<Pattern> ParsePattern(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Error{"bad pattern \"" + std::string(text) + "\": " + std::string(why)};
  };
  if (text.empty()) return bad("empty pattern");
  Pattern p;
  p.text = std::string(text);
  std::string_view path = text;
  // Only the first blank separates, so a second one would start the path and be refused by the
  // check for a leading "/".
  if (const std::size_t blank = text.find(' '); blank != std::string_view::npos) {
    const std::string_view method = text.substr(0, blank);
    path = text.substr(blank + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) {
      return bad("invalid method");
    }
    p.method = std::string(method);
  }
  if (path.empty() || path.front() != '/') return bad("path must begin with \"/\"");
  // Resolve redirects unclean request paths instead of serving them, so a pattern such as "/a//b"
  // would never get a request. This also rules out empty literals.
  if (CleanPath(path) != path) return bad("path is not clean");

  std::size_t pos = 1;
  while (true) {
    if (pos == path.size()) {  // a trailing slash
      p.segments.push_back({Segment::kTail, ""});
      break;
    }
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view raw = path.substr(pos, end - pos);
    if (raw.find('{') == std::string_view::npos) {
      if (raw.find('}') != std::string_view::npos) return bad("unmatched \"}\"");
      // Decoded only after the split, so "%2F" becomes a "/" inside the literal and not a
      // separator. Resolve treats request segments the same way, which lets Take compare plain
      // text.
      auto literal = PathUnescape(raw);
      if (!literal) return bad("invalid escape");
      p.segments.push_back({Segment::kLiteral, std::move(*literal)});
    } else {
      if (raw.front() != '{' || raw.back() != '}' || raw.size() < 2) {
        return bad("a wildcard must be a whole segment");
      }
      const std::string_view name = raw.substr(1, raw.size() - 2);
      if (!IsIdentifier(name)) return bad("invalid wildcard name");
      // Values reach the handler by name, so a name may occur once. Literals are skipped:
      // "/id/{id}" is valid.
      for (const Segment& s : p.segments) {
        if (s.kind == Segment::kWildcard && s.text == name) return bad("duplicate wildcard name");
      }
      p.segments.push_back({Segment::kWildcard, std::string(name)});
    }
    if (end == path.size()) break;
    pos = end + 1;
  }
  return p;
}

bool MethodMatches(const std::string& pattern_method, std::string_view method) {
  if (pattern_method.empty() || pattern_method == method) return true;
  return pattern_method == "GET" && method == "HEAD";
}

// Escapes one decoded segment, keeping a "/" inside it escaped.
std::string EscapeSegment(std::string_view segment) {
  // Slashes are replaced after the escaping, because the "%" of a "%2F" inserted earlier would
  // itself be escaped.
  std::string escaped = PathEscape(segment);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The path must begin with "/", which is skipped unread. The result is never empty: "/" gives one
// empty segment and "/a/" gives "a" and an empty one.
std::vector<std::string> SplitDecoded(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t pos = 1;
  while (true) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    segments.emplace_back(path.substr(pos, end - pos));
    if (end == path.size()) break;
    pos = end + 1;
  }
  return segments;
}

}  // namespace

struct Router::Impl {
  struct Route {
    Pattern pattern;
    Handler handler;
    RouteOptions options;
  };

  struct Match {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> values;
    // True when the pattern takes the path itself, false when a tail takes something below its
    // root. Resolve uses it to decide on the trailing-slash redirect.
    bool exact = false;
  };

  // What the router does with a request.
  struct Outcome {
    // May be set together with `redirect` when the path was unclean, so callers test `redirect`
    // first.
    std::optional<Match> match;
    std::string redirect;  // the path to redirect to, when not empty
  };

  // Routes ordered so that a route comes before every route more general
  // than it: the first route that takes a request is the most specific one.
  std::vector<std::unique_ptr<Route>> routes;
  // Per literal first segment, the routes that may take a path starting with
  // it (in the order above); `others` for every other first segment.
  std::unordered_map<std::string, std::vector<const Route*>> by_first;
  std::vector<const Route*> others;

  // The first pass creates every literal's list, so that the second can add wildcard and tail
  // routes to all of them in route order. In a single pass, a "/{x}" met before "/a" would be
  // missing from the list for "a".
  void Reindex() {
    by_first.clear();
    others.clear();
    for (const auto& r : routes) {
      const Segment& first = r->pattern.segments.front();
      if (first.kind == Segment::kLiteral) by_first.try_emplace(first.text);
    }
    for (const auto& r : routes) {
      const Segment& first = r->pattern.segments.front();
      if (first.kind == Segment::kLiteral) {
        by_first[first.text].push_back(r.get());
      } else {
        others.push_back(r.get());
        for (auto& [literal, list] : by_first) list.push_back(r.get());
      }
    }
  }

  static bool Take(const Pattern& p, const std::vector<std::string>& segments, Match& m) {
    // A candidate that failed halfway leaves its values behind; they must not reach the next one.
    m.values.clear();
    const std::size_t n = p.segments.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Segment& s = p.segments[i];
      // Even a tail needs a segment of its own: "/a/" takes "/a/" and "/a/b", but not "/a".
      if (i >= segments.size()) return false;
      switch (s.kind) {
        case Segment::kTail:
          m.exact = segments.size() == n && segments.back().empty();
          return true;
        case Segment::kLiteral:
          if (segments[i] != s.text) return false;
          break;
        case Segment::kWildcard:
          if (segments[i].empty()) return false;
          m.values.emplace_back(s.text, segments[i]);
          break;
      }
    }
    m.exact = true;
    return segments.size() == n;
  }

  std::optional<Match> Find(std::string_view method, const std::vector<std::string>& segments) const {
    auto it = by_first.find(segments.front());
    const std::vector<const Route*>& candidates = it == by_first.end() ? others : it->second;
    Match m;
    for (const Route* r : candidates) {
      if (!MethodMatches(r->pattern.method, method)) continue;
      if (Take(r->pattern, segments, m)) {
        m.route = r;
        return m;
      }
    }
    return std::nullopt;
  }

  Outcome Resolve(std::string_view method, std::string_view raw_path) const {
    const std::string decoded = PathUnescape(raw_path).value_or(std::string(raw_path));
    const std::string clean = CleanPath(decoded);
    // The decoded text is what must be clean, so "/a/%2E%2E/b" is redirected to "/b". The raw path
    // needs its own leading "/" because SplitDecoded skips the first character.
    const bool is_clean = !raw_path.empty() && raw_path.front() == '/' && clean == decoded;

    // Segments to match: those of the raw path, each decoded (so an escaped
    // "/" stays inside its segment); for an unclean path, those of the
    // clean path it is redirected to.
    std::vector<std::string> segments;
    if (is_clean) {
      for (std::string& raw : SplitDecoded(raw_path)) {
        auto value = PathUnescape(raw);
        segments.push_back(value ? std::move(*value) : std::move(raw));
      }
    } else {
      segments = SplitDecoded(clean);
    }

    Outcome out;
    out.match = Find(method, segments);
    // With "/" and "/static/" bound, "/static" matches only "/" and not exactly; with an empty
    // segment added, "/static/" matches exactly and the redirect goes there. A bound "/static" or
    // "/{x}" is an exact match and prevents it.
    if (!segments.back().empty() && !(out.match && out.match->exact)) {
      segments.emplace_back();
      const std::optional<Match> with_slash = Find(method, segments);
      if (with_slash && with_slash->exact) {
        for (const std::string& s : segments) {
          out.redirect.push_back('/');
          out.redirect += EscapeSegment(s);
        }
        return out;
      }
    }
    if (!is_clean) out.redirect = PathEscape(clean);
    return out;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

Status Router::HandleAll(std::initializer_list<Binding> table) {
  for (const Binding& row : table) {
    // Rows bound before the refused one stay bound.
    if (Status st = Handle(row.pattern, row.handler, row.options); !st.ok()) return st;
  }
  return Status::Ok();
}

Status Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  Result<Pattern> parsed = ParsePattern(pattern);
  if (!parsed.ok()) return parsed.error();
  if (!handler) return Error{"pattern \"" + std::string(pattern) + "\": no handler"};

  // Place the route after the last route more specific than it; none more
  // general can come before that point, since specificity is transitive.
  std::size_t at = 0;
  for (std::size_t i = 0; i < impl_->routes.size(); ++i) {
    const Pattern& other = impl_->routes[i]->pattern;
    const Relation rel = Compare(*parsed, other);
    if (rel == Relation::kEquivalent) {
      return Error{"pattern \"" + parsed->text + "\" conflicts with pattern \"" + other.text +
                   "\": both match the same requests"};
    }
    if (rel == Relation::kOverlaps) {
      return Error{"pattern \"" + parsed->text + "\" conflicts with pattern \"" + other.text +
                   "\": neither is more specific, and both match " + CommonPath(*parsed, other)};
    }
    // Binding "/a/{x}" to "/a/b" and "/" sets the position to 1, between the two. The loop still
    // runs to the end, since a later route may conflict.
    if (rel == Relation::kMoreGeneral) at = i + 1;
  }
  auto route = std::make_unique<Impl::Route>(
      Impl::Route{std::move(parsed).value(), std::move(handler), options});
  impl_->routes.insert(impl_->routes.begin() + static_cast<std::ptrdiff_t>(at), std::move(route));
  impl_->Reindex();
  return Status::Ok();
}

void Router::Serve(Request& req, Response& res) const {
  const std::string raw_path = req.raw_path.empty() ? PathEscape(req.path) : req.raw_path;
  Impl::Outcome out = impl_->Resolve(req.method, raw_path);
  if (!out.redirect.empty()) {
    // The query is not part of routing and would be lost unless added back to the target.
    if (!req.raw_query.empty()) out.redirect += "?" + req.raw_query;
    Redirect(req, res, out.redirect, 301);
    return;
  }
  if (!out.match) {
    NotFound(res);
    return;
  }
  req.SetPattern(out.match->route->pattern.text);
  for (auto& [name, value] : out.match->values) req.SetPathValue(name, std::move(value));
  out.match->route->handler(req, res);
}

BodyRule Router::BodyRuleFor(std::string_view method, std::string_view raw_path) const {
  // Uses the same resolution as Serve, so the limits belong to the route that will run. A request
  // due for a redirect gets the default rule.
  const Impl::Outcome out = impl_->Resolve(method, raw_path);
  BodyRule rule{kDefaultMaxBodyBytes, {}, {}, {}};
  if (!out.redirect.empty() || !out.match) return rule;
  const RouteOptions& options = out.match->route->options;
  rule.max_bytes = options.max_body_bytes;
  if (options.spool_dir) rule.spool_dir = options.spool_dir();
  rule.admit = options.admit;
  rule.too_large = options.too_large;
  rule.on_io_thread = options.on_io_thread;
  return rule;
}

std::function<BodyRule(const Request&)> Router::BodyRules() const {
  return [this](const Request& req) { return BodyRuleFor(req.method, req.raw_path); };
}

Handler Router::AsHandler() const {
  return [this](Request& req, Response& res) { Serve(req, res); };
}

}  // namespace quendal::http
