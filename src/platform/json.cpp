/*
 * Turns JSON values into text, and text into values that ObjectReader can walk. Output goes
 * through one dump routine and then an escaping pass. Input goes through a size check, UTF-8
 * repair and a bracket count before the nlohmann parser runs, whose exceptions come back as Error.
 * Nested readers share the root document and one error state, so a caller may read its fields
 * first and check ok() once at the end.
 */
#include "platform/json.h"

#include "platform/text/ascii_text.h"

#include <cstring>

namespace quendal::json {
namespace {

using ordered_json = nlohmann::ordered_json;

// Rewrites the characters that must not appear raw in an answer that may end
// up inside HTML or a script. The dumped text holds these bytes only inside
// string literals (JSON's own syntax has none of them), and no escape sequence
// contains them, so a plain pass over the text is safe.
std::string EscapeForHtml(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Other characters that start with
      // E2, such as the euro sign E2 82 AC, are copied byte by byte.
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

template <class J>
std::string DumpWith(const J& value, int indent) {
  // An indent of -1 selects the compact form. The false keeps non-ASCII characters as raw UTF-8,
  // which is why EscapeForHtml has to look for U+2028 and U+2029, and the replace handler stops
  // dump from throwing on invalid UTF-8.
  return EscapeForHtml(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

// `text` with every byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD; nullopt when the text was valid already.
std::optional<std::string> ReplaceInvalidUtf8(std::string_view text) {
  // This first pass only measures the valid prefix, so valid text costs no copy. For the bytes 61
  // FF 62 it stops at 1, and the second loop appends U+FFFD and then 62.
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = text::Utf8SequenceAt(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    const std::size_t n = text::Utf8SequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// True when arrays and objects nest no deeper than kMaxDepth. Brackets inside
// string literals do not count; malformed text is left to the parser.
bool DepthWithinLimit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With kMaxDepth at 1000, the 1000th nested bracket passes and the 1001st fails.
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string Dump(const nlohmann::json& value) { return DumpWith(value, -1); }
std::string DumpOrdered(const nlohmann::ordered_json& value) { return DumpWith(value, -1); }
std::string DumpIndented(const nlohmann::json& value) { return DumpWith(value, 2) + "\n"; }
std::string DumpIndentedOrdered(const nlohmann::ordered_json& value) { return DumpWith(value, 2) + "\n"; }

Result<nlohmann::ordered_json> Parse(std::string_view text, std::size_t max_bytes) {
  // Measured before the repair, which can turn one byte into three.
  if (text.size() > max_bytes) {
    return Error{"JSON text is larger than " + std::to_string(max_bytes) + " bytes"};
  }
  // `text` may view this string from here on, so it must live until the parse is done.
  std::optional<std::string> repaired = ReplaceInvalidUtf8(text);
  if (repaired) text = *repaired;
  if (!DepthWithinLimit(text)) {
    return Error{"JSON nests deeper than " + std::to_string(kMaxDepth) + " levels"};
  }
  try {
    return ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error{std::string("invalid JSON: ") + e.what()};
  }
}

namespace detail {

std::string_view TypeName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace detail

ObjectReader::ObjectReader() : state_(std::make_shared<State>()) {}

// object_ points into the document that root_ owns, so root_ must stay declared before it. A null
// document passes and then acts as a reader with no keys.
ObjectReader::ObjectReader(nlohmann::ordered_json object)
    : root_(std::make_shared<const ordered_json>(std::move(object))),
      object_(root_.get()),
      state_(std::make_shared<State>()) {
  if (!root_->is_object() && !root_->is_null()) {
    Fail(std::string("JSON value is not an object but ") + std::string(detail::TypeName(*root_)));
  }
}

ObjectReader::ObjectReader(std::shared_ptr<const nlohmann::ordered_json> root,
                           const nlohmann::ordered_json* object, std::shared_ptr<State> state, std::string path)
    : root_(std::move(root)), object_(object), state_(std::move(state)), path_(std::move(path)) {}

// A linear scan: an exact match returns at once, while a folded match is only remembered and may
// be replaced by a later one. In {"ID":1,"Id":2} the key "id" finds 2; with "id":3 added it finds
// 3.
const nlohmann::ordered_json* ObjectReader::Find(std::string_view key) const {
  if (object_ == nullptr || !object_->is_object()) return nullptr;
  const ordered_json* folded = nullptr;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    const std::string& k = it.key();
    if (k == key) return &it.value();
    if (text::EqualFoldAscii(k, key)) folded = &it.value();
  }
  return folded;
}

ObjectReader ObjectReader::Object(std::string_view key) {
  const ordered_json* v = Find(key);
  std::string where = Where(key);
  if (v != nullptr && !v->is_null() && !v->is_object()) {
    // The failure lands in the shared state and the returned reader covers nothing, so the caller
    // can go on reading without a check in between.
    FailType(where, "an object", *v);
    v = nullptr;
  }
  if (v != nullptr && v->is_null()) v = nullptr;
  return ObjectReader(root_, v, state_, where + ".");
}

const nlohmann::ordered_json& ObjectReader::value() const {
  static const ordered_json kEmpty = ordered_json::object();
  if (object_ == nullptr || !object_->is_object()) return kEmpty;
  return *object_;
}

Status ObjectReader::status() const {
  if (ok()) return Status::Ok();
  return Error{state_->error};
}

void ObjectReader::Fail(std::string message) {
  // An empty error string means ok(), so an empty message is replaced to still count as a failure.
  if (state_->error.empty()) state_->error = message.empty() ? "invalid JSON value" : std::move(message);
}

std::string ObjectReader::Where(std::string_view key) const { return path_ + std::string(key); }

void ObjectReader::FailType(std::string_view where, std::string_view want, const nlohmann::ordered_json& got) {
  Fail("field \"" + std::string(where) + "\": want " + std::string(want) + ", got " +
       std::string(detail::TypeName(got)));
}

void ObjectReader::FailRange(std::string_view where, const nlohmann::ordered_json& got) {
  Fail("field \"" + std::string(where) + "\": number " + got.dump() + " out of range");
}

Status ParseObject(std::string_view body, std::size_t max_bytes, ObjectReader& reader) {
  // Reset first, so an early return leaves nothing of a previously read body.
  reader = ObjectReader();
  Result<ordered_json> parsed = Parse(body, max_bytes);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) {
    return Error{std::string("JSON body is not an object but ") + std::string(detail::TypeName(*parsed))};
  }
  auto root = std::make_shared<const ordered_json>(std::move(parsed).value());
  // Taken before root is moved; the move hands over ownership and leaves the document at the same
  // address.
  const ordered_json* object = root.get();
  reader = ObjectReader(std::move(root), object, std::make_shared<ObjectReader::State>(), "");
  return Status::Ok();
}

}  // namespace quendal::json
