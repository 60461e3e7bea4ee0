/*
 * Finds single fields in a JSON frame by text search, allocating nothing. TypeOf tries the cheap
 * checks at the frame's end before it falls back to ValueAt, the key search that the field readers
 * also rely on. A field that is absent or of another kind gives nullopt, and an unknown type gives
 * kOther.
 */
#include "frame_scan.h"

#include <charconv>

namespace quendal::loadgen {
namespace {

constexpr std::string_view kTypeKey = "\"type\":\"";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

FrameType NamedType(std::string_view name) {
  if (name == "message.new") return FrameType::kMessageNew;
  if (name == "session.updated") return FrameType::kSessionUpdated;
  return FrameType::kOther;
}

// Where the value of `"key":` starts, or npos. A key is always preceded by
// '{' or ',' outside strings; inside a string its quotes would be escaped.
std::size_t ValueAt(std::string_view frame, std::string_view key) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = frame.find(key, from);
    if (at == std::string_view::npos) return at;
    const std::size_t quote = at - 1;
    // The size test comes first because quote wraps round when at is 0. In {"id":5} the key id is
    // found at 2, its quote is at 1 after '{', and the value starts at 6.
    if (at >= 2 && frame[quote] == '"' && (frame[quote - 1] == '{' || frame[quote - 1] == ',')) {
      const std::size_t after = at + key.size();
      if (after + 1 < frame.size() && frame[after] == '"' && frame[after + 1] == ':') return after + 2;
    }
    from = at + key.size();
  }
}

}  // namespace

FrameType TypeOf(std::string_view frame) {
  // The server's key order puts the type last.
  if (EndsWith(frame, "\"type\":\"session.updated\"}")) return FrameType::kSessionUpdated;
  if (EndsWith(frame, "\"type\":\"message.new\"}")) return FrameType::kMessageNew;
  // Another type in the same order: the frame ends with "type":"name"}.
  if (const std::size_t last = frame.rfind(kTypeKey); last != std::string_view::npos && EndsWith(frame, "\"}")) {
    const std::size_t from = last + kTypeKey.size();
    // Without this the length below could wrap: in a frame ending "type":"} the quote that opens
    // the value is also the one EndsWith matched.
    if (from + 2 <= frame.size()) {
      // For {"type":"ping"} from is 9 and the size 15, which leaves 4 characters. A quote inside
      // the name means that other keys follow the type, so the general search takes over.
      const std::string_view name = frame.substr(from, frame.size() - 2 - from);
      if (name.find('"') == std::string_view::npos) return NamedType(name);
    }
  }
  // Any other order: the first "type" key.
  const std::size_t at = ValueAt(frame, "type");
  if (at == std::string_view::npos || at >= frame.size() || frame[at] != '"') return FrameType::kOther;
  const std::size_t end = frame.find('"', at + 1);
  if (end == std::string_view::npos) return FrameType::kOther;
  return NamedType(frame.substr(at + 1, end - at - 1));
}

std::optional<int64_t> IntField(std::string_view frame, std::string_view key) {
  const std::size_t at = ValueAt(frame, key);
  if (at == std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  // Parsing stops at the first character that is no digit, so the comma or brace after the number
  // is fine. A quoted number or one beyond int64_t gives nullopt.
  const auto [end, ec] = std::from_chars(frame.data() + at, frame.data() + frame.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<bool> BoolField(std::string_view frame, std::string_view key) {
  const std::size_t at = ValueAt(frame, key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = frame.substr(at);
  if (rest.starts_with("true")) return true;
  if (rest.starts_with("false")) return false;
  return std::nullopt;
}

std::optional<std::string_view> PlainStringField(std::string_view frame, std::string_view key) {
  const std::size_t at = ValueAt(frame, key);
  if (at == std::string_view::npos || at >= frame.size() || frame[at] != '"') return std::nullopt;
  // Stops at whichever comes first, the closing quote or a backslash; a backslash means an escape.
  // The view returned points into the frame and lives no longer than its text.
  const std::size_t end = frame.find_first_of("\"\\", at + 1);
  if (end == std::string_view::npos || frame[end] != '"') return std::nullopt;
  return frame.substr(at + 1, end - at - 1);
}

}  // namespace quendal::loadgen
