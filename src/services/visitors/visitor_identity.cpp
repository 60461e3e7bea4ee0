/*
 * Carries the identity claimed for a visitor from raw text to stored columns, without shared
 * state. NormalizeVisitorIdentity cleans the fields into a VisitorIdentity,
 * ApplyIdentityVerification settles its verified flag from the signature and the site's mode, and
 * ApplyVisitorIdentity runs the UPDATE that BuildVisitorIdentityUpdate puts together. The order
 * matters: the hash is checked against the id and name held in the identity, so it must have been
 * made over the text that cleaning leaves. The writer takes the verified flag as given and checks
 * nothing again.
 */
#include "services/visitors/visitor_identity.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <re2/re2.h>

#include <cmath>

#include "platform/json.h"
#include "platform/random_hex.h"
#include "platform/secure_compare.h"
#include "platform/text/unicode_space.h"
#include "services/common/plaintext.h"
#include "services/common/utf8_runes.h"
#include "services/sites/widget_config.h"

namespace quendal {
namespace {

constexpr int kMaxUserIdChars = 64;
constexpr int kMaxNameChars = 128;
// Counted in characters like the two limits above, but a longer address is refused, not cut.
constexpr std::size_t kMaxEmailChars = 128;

const RE2& EmailPattern() {
  static const RE2 pattern(R"(^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$)");
  return pattern;
}

// True when every number in `value` is finite (JSON has no NaN or infinity).
bool AllNumbersFinite(const nlohmann::json& value) {
  // Only floating-point values can fail; integers, strings, booleans and null fall through both
  // tests to true.
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!AllNumbersFinite(item)) return false;
    }
  }
  return true;
}

}  // namespace

std::string TruncateRunes(std::string_view text, int n) {
  const std::string_view t = text::TrimSpace(text);
  // Without this test an n of 0 would cut the text to nothing instead of leaving it whole.
  if (n <= 0 || t.empty()) return std::string(t);
  return std::string(text::RunePrefix(t, static_cast<std::size_t>(n)));
}

Status NormalizeVisitorIdentity(std::string_view user_id, std::string_view name, std::string_view email,
                                const nlohmann::json& meta, bool meta_given, VisitorIdentity& out) {
  // Clears whatever an earlier call left, so after an error the fields not yet reached are empty
  // rather than stale.
  out = VisitorIdentity{};
  // Markup goes before the cut, so the limit counts only characters that are kept.
  out.user_id = TruncateRunes(SanitizePlainText(user_id), kMaxUserIdChars);
  out.name = TruncateRunes(SanitizePlainText(name), kMaxNameChars);

  const std::string_view mail = text::TrimSpace(email);
  // A blank address is no error: it stays "", which the update builder takes as "leave the stored
  // one alone".
  if (!mail.empty()) {
    if (text::RuneCount(mail) > kMaxEmailChars || !RE2::FullMatch(mail, EmailPattern())) {
      return Error{std::string(kErrInvalidEmail)};
    }
    out.email = std::string(mail);
  }

  if (meta_given) {
    std::string written;
    // A null that was given still counts as meta: "{}" is stored and the identity is not empty,
    // even with no other field.
    if (meta.is_null()) {
      written = "{}";
    } else {
      if (!AllNumbersFinite(meta)) return Error{std::string(kErrInvalidMeta)};
      written = json::Dump(meta);
    }
    if (written.size() > kMaxIdentityMetaBytes) return Error{std::string(kErrMetaTooLarge)};
    out.meta = std::move(written);
    out.has_meta = true;
  }

  // Tested last and on the cleaned fields, so a bad address or bad meta is reported ahead of
  // emptiness.
  if (out.user_id.empty() && out.name.empty() && out.email.empty() && !out.has_meta) {
    return Error{std::string(kErrEmptyIdentity)};
  }
  return Status::Ok();
}

// Recognises the error by its text, so no other error that reaches callers may use the same
// message.
bool IsEmptyIdentity(const Status& status) { return !status.ok() && status.error().message == kErrEmptyIdentity; }

std::string NormalizeIdentityVerifyMode(std::string_view mode) {
  const std::string m = text::AsciiLower(text::TrimSpace(mode));
  // Unknown words fall to the stricter mode: " OFF " gives "off", but a misspelt "of" gives
  // "required".
  if (m == "0" || m == "no" || m == "off" || m == "false" || m == "disabled" || m == "optional") return "off";
  return "required";
}

std::string IdentityVerifyModeFromWidgetConfig(const nlohmann::json& settings) {
  if (!settings.is_object()) return "required";
  auto it = settings.find("identity_verify");
  if (it == settings.end() || it->is_null()) return "required";
  return NormalizeIdentityVerifyMode(WidgetValueText(*it));
}

std::string IdentitySignMessage(std::string_view user_id, std::string_view name) {
  // Both parts are trimmed here, so outer blanks never change a signature: " u1 " and "Ann " give
  // "u1", a line feed and "Ann".
  std::string message(text::TrimSpace(user_id));
  message.push_back('\n');
  message.append(text::TrimSpace(name));
  return message;
}

std::string SignUserIdentity(std::string_view secret, std::string_view user_id, std::string_view name) {
  const std::string_view key = text::TrimSpace(secret);
  if (key.empty() || text::TrimSpace(user_id).empty()) return "";
  const std::string message = IdentitySignMessage(user_id, name);
  // Sized for the largest OpenSSL digest; SHA-256 fills 32 bytes of it, which become 64 hex
  // characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &digest_len) == nullptr) {
    // A failed HMAC looks like a missing secret to callers; VerifyUserIdentityHash takes "" as no
    // match.
    return "";
  }
  return HexLower(digest, digest_len);
}

bool VerifyUserIdentityHash(std::string_view secret, std::string_view user_id, std::string_view name,
                            std::string_view hash) {
  const std::string expected = SignUserIdentity(secret, user_id, name);
  const std::string given = text::AsciiLower(text::TrimSpace(hash));
  // The emptiness tests keep "" from matching "": without them a blank secret and a blank hash
  // would compare as equal.
  return !expected.empty() && !given.empty() && text::ConstantTimeEquals(expected, given);
}

Status ApplyIdentityVerification(VisitorIdentity* identity, std::string_view secret, std::string_view hash,
                                 std::string_view mode) {
  if (identity == nullptr) return Error{std::string(kErrInvalidIdentity)};
  const std::string m = NormalizeIdentityVerifyMode(mode);
  // Cleared before the checks, so a refused identity cannot keep a true flag from earlier.
  identity->verified = false;
  if (identity->user_id.empty()) return Status::Ok();

  // Applies in "required" mode only; in "off" mode a right hash over an id and a blank name still
  // verifies.
  if (m == "required" && text::IsBlank(identity->name)) return Error{std::string(kErrIdentityNameRequired)};
  if (VerifyUserIdentityHash(secret, identity->user_id, identity->name, hash)) {
    identity->verified = true;
    return Status::Ok();
  }
  // In "off" mode a wrong hash is no error; the identity just stays unverified.
  if (m == "off") return Status::Ok();
  if (!text::IsBlank(hash)) return Error{std::string(kErrIdentityHashInvalid)};
  return Error{std::string(kErrIdentityHashRequired)};
}

// Assignments and arguments must grow in step, because the marks are matched by position. A name
// alone gives identity_verified = IF(...), name = ?, last_seen_at = ? with the arguments name,
// name, now, visitor_id.
VisitorIdentityUpdate BuildVisitorIdentityUpdate(int64_t visitor_id, std::string_view user_id, std::string_view name,
                                                 std::string_view email, std::string_view meta, bool has_meta,
                                                 bool verified, std::time_t now) {
  VisitorIdentityUpdate update;
  std::string sets;
  auto add = [&](std::string_view assignment) {
    if (!sets.empty()) sets += ", ";
    sets += assignment;
  };

  const bool has_user_id = !text::IsBlank(user_id);
  if (has_user_id) {
    add("external_user_id = ?");
    update.args.emplace_back(user_id);
    add("identity_verified = ?");
    update.args.emplace_back(int64_t{verified ? 1 : 0});
  }
  if (!text::IsBlank(name)) {
    if (!has_user_id) {
      // Assignments run left to right, so this compares with the stored name
      // before the next one replaces it.
      add("identity_verified = IF(CAST(name AS BINARY) <=> CAST(? AS BINARY), identity_verified, 0)");
      update.args.emplace_back(name);
    }
    add("name = ?");
    update.args.emplace_back(name);
  }
  if (!text::IsBlank(email)) {
    add("email = ?");
    update.args.emplace_back(email);
  }
  // Goes by the flag and not by blankness, so a given null, held as "{}", does replace the stored
  // meta.
  if (has_meta) {
    add("meta_json = ?");
    update.args.emplace_back(meta);
  }
  // Must come before last_seen_at is added, or a call without any value would still write to the
  // row.
  if (sets.empty()) return update;

  add("last_seen_at = ?");
  update.args.emplace_back(static_cast<int64_t>(now));
  // The id belongs to the WHERE clause, so it is bound after all SET values.
  update.args.emplace_back(visitor_id);
  update.sql = "UPDATE qd_visitors SET " + sets + " WHERE id = ?";
  return update;
}

Status ApplyVisitorIdentity(Database& db, int64_t visitor_id, std::string_view user_id, std::string_view name,
                            std::string_view email, std::string_view meta, bool has_meta, bool verified,
                            int64_t now) {
  if (visitor_id < 1) return Error{std::string(kErrInvalidVisitor)};
  VisitorIdentityUpdate update =
      BuildVisitorIdentityUpdate(visitor_id, user_id, name, email, meta, has_meta, verified, now);
  if (update.sql.empty()) return Status::Ok();
  auto changed = db.UpdatePrepared(update.sql, update.args);
  // Only a failure is passed on. The result's value is not looked at, so an id without a row also
  // succeeds.
  if (!changed.ok()) return changed.error();
  return Status::Ok();
}

}  // namespace quendal
