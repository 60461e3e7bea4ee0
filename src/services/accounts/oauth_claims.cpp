/*
 * Turns the provider's two JSON answers into plain structs. The token answer goes through the
 * shared object reader, but the user information is read from parser events by TopLevelClaims,
 * which stores the outer object's members as text for ClaimText to look up and trim. Event methods
 * return false to stop the parser, leaving the reason in `error`.
 */
#include "services/accounts/oauth_claims.h"

#include <map>
#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/text/unicode_space.h"
#include "services/common/utf8_runes.h"

namespace quendal {
namespace {

// One member of the top-level object, as text.
struct ClaimValue {
  enum class Kind { kText, kNumber, kBool, kNull, kContainer } kind = Kind::kNull;
  std::string text;
};

// Reads the members of the top-level object straight from the parser's
// events, so that every number keeps the digits it was written with.
class TopLevelClaims {
 public:
  using json = nlohmann::json;

  // Assignment through members[key_] is what lets a later duplicate replace an earlier value,
  // whatever the kinds of the two.
  std::map<std::string, ClaimValue> members;  // a repeated key keeps the last value
  std::string error;

  bool null() { return Scalar(ClaimValue::Kind::kNull, ""); }
  bool boolean(bool v) { return Scalar(ClaimValue::Kind::kBool, v ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) { return Scalar(ClaimValue::Kind::kNumber, std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    return Scalar(ClaimValue::Kind::kNumber, std::to_string(v));
  }
  // Beyond the 64-bit range, or with a fraction or an exponent: the text as
  // written.
  bool number_float(json::number_float_t, const json::string_t& raw) {
    return Scalar(ClaimValue::Kind::kNumber, raw);
  }
  bool string(json::string_t& v) { return Scalar(ClaimValue::Kind::kText, v); }
  bool binary(json::binary_t&) { return Fail("unexpected binary value"); }

  bool start_object(std::size_t) { return Open(true); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() { return Close(); }

  bool key(json::string_t& k) {
    // Only keys of the outer object are kept. In {"a":{"sub":"x"}} the inner "sub" arrives at
    // depth 2 and is ignored, so nested data cannot pass for the subject.
    if (depth_ == 1) key_ = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return Fail(e.what());
  }

 private:
  bool Fail(std::string message) {
    // The first reason is kept, as it is the one that stopped the parse.
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool Scalar(ClaimValue::Kind kind, std::string text) {
    // Depth 0 means the whole document is a bare value such as 42, which has no members to read.
    if (depth_ == 0) return Fail("user information is not a JSON object");
    if (depth_ == 1) members[key_] = ClaimValue{kind, std::move(text)};
    return true;
  }
  bool Open(bool object) {
    if (depth_ == 0 && !object) return Fail("user information is not a JSON object");
    // Recorded before the depth grows, while key_ still names this member. An object or array thus
    // counts as present but with empty text, and a "sub" of that kind ends as "missing sub".
    if (depth_ == 1) members[key_] = ClaimValue{ClaimValue::Kind::kContainer, ""};
    if (++depth_ > quendal::json::kMaxDepth) return Fail("json: nesting too deep");
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

const ClaimValue* Member(const TopLevelClaims& claims, const std::string& name) {
  auto it = claims.members.find(name);
  return it == claims.members.end() ? nullptr : &it->second;
}

std::string ClaimText(const TopLevelClaims& claims, const std::string& name) {
  // A missing member, a null, a container and a blank text all come out as the empty string, so
  // callers need only one test.
  const ClaimValue* v = Member(claims, name);
  return v ? std::string(text::TrimSpace(v->text)) : std::string();
}

}  // namespace

Result<OAuthTokenResponse> ParseOAuthTokenResponse(std::string_view body) {
  json::ObjectReader reader;
  if (Status st = json::ParseObject(body, body.size(), reader); !st) return st.error();
  OAuthTokenResponse out;
  reader.Field("access_token", out.access_token);
  reader.Field("token_type", out.token_type);
  reader.Field("expires_in", out.expires_in);
  // One check covers the three reads above, since the reader holds on to their errors.
  if (!reader.ok()) return Error{reader.error()};
  if (text::IsBlank(out.access_token)) return Error{"missing access_token"};
  return out;
}

Result<OAuthUserClaims> ParseOAuthUserinfo(std::string_view body) {
  TopLevelClaims claims;
  bool parsed = false;
  try {
    // The last argument makes the parse strict: anything but white space after the closing brace
    // is an error.
    parsed = nlohmann::json::sax_parse(body, &claims, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  if (!parsed) return Error{claims.error.empty() ? std::string("invalid user information") : claims.error};

  OAuthUserClaims out;
  out.sub = ClaimText(claims, "sub");
  out.preferred_username = ClaimText(claims, "preferred_username");
  // The fallback also applies when preferred_username is present but blank, because the text is
  // trimmed first.
  if (out.preferred_username.empty()) out.preferred_username = ClaimText(claims, "username");
  out.email = ClaimText(claims, "email");
  if (const ClaimValue* v = Member(claims, "email_verified")) {
    // The comparison is exact: the text "True" or the number 1 leaves the address unverified.
    out.email_verified = v->text == "true" &&
                        (v->kind == ClaimValue::Kind::kBool || v->kind == ClaimValue::Kind::kText);
  }
  if (out.sub.empty()) return Error{"missing sub"};
  // Counted in characters, not bytes: 255 two-byte letters take 510 bytes and still pass.
  if (text::RuneCount(out.sub) > kOAuthSubjectMax) return Error{"sub too long"};
  return out;
}

}  // namespace quendal
