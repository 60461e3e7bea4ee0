// Who a widget visitor says they are: cleaning the identity that the site's
// page hands the widget, checking its signature with the site's secret,
// applying the site's verification mode and storing it on the visitor row.
//
// The signature is the lower-case hex HMAC-SHA256, keyed with the site
// secret (trimmed), of the trimmed user id, "\n" and the trimmed name.
#pragma once

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

struct VisitorIdentity {
  std::string user_id;    // plain text, trimmed, at most 64 characters
  std::string name;       // plain text, trimmed, at most 128 characters
  std::string email;      // trimmed, at most 128 characters, "" or an address
  std::string meta;       // compact JSON of the meta value, at most 2048 bytes
  bool has_meta = false;  // the request carried a meta value
  bool verified = false;  // the user id came with a right signature
};

// Error texts of NormalizeVisitorIdentity and ApplyIdentityVerification.
inline constexpr std::string_view kErrInvalidEmail = "invalid email";
inline constexpr std::string_view kErrInvalidMeta = "invalid meta";
inline constexpr std::string_view kErrMetaTooLarge = "meta too large";
inline constexpr std::string_view kErrEmptyIdentity = "empty identity";
inline constexpr std::string_view kErrIdentityNameRequired = "identity_name_required";
inline constexpr std::string_view kErrIdentityHashInvalid = "identity_hash_invalid";
inline constexpr std::string_view kErrIdentityHashRequired = "identity_hash_required";
inline constexpr std::string_view kErrInvalidIdentity = "invalid identity";
inline constexpr std::string_view kErrInvalidVisitor = "invalid visitor";

// Longest meta JSON accepted, in bytes.
inline constexpr std::size_t kMaxIdentityMetaBytes = 2048;

// `text` trimmed, then cut to its first `n` characters when longer; n of 0
// or below leaves it whole.
std::string TruncateRunes(std::string_view text, int n);

// Cleans an identity into `out`: user id and name lose their markup
// (SanitizePlainText) and are cut to 64 and 128 characters; the e-mail is
// trimmed and, when not empty, must have at most 128 characters and match
// ^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$ ("invalid email"); when
// `meta_given`, the meta value is written as compact JSON with sorted keys
// (null as "{}"; NaN or infinite numbers give "invalid meta", more than 2048
// bytes "meta too large"). No id, name, e-mail or meta gives "empty
// identity" (see IsEmptyIdentity). On an error `out` holds what was cleaned
// before it.
Status NormalizeVisitorIdentity(std::string_view user_id, std::string_view name, std::string_view email,
                                const nlohmann::json& meta, bool meta_given, VisitorIdentity& out);

// True when `status` is the "empty identity" error, which callers treat as
// "no identity" rather than as bad input.
bool IsEmptyIdentity(const Status& status);

// "off" for 0, no, off, false, disabled and optional (trimmed, any letter
// case); "required" for everything else, blank included.
std::string NormalizeIdentityVerifyMode(std::string_view mode);

// The mode in parsed widget settings: identity_verify normalised, a
// non-text value by its printed form (false and 0 give "off"); no settings,
// a missing key or null give "required".
std::string IdentityVerifyModeFromWidgetConfig(const nlohmann::json& settings);

// The signed message: trimmed user id, "\n", trimmed name.
std::string IdentitySignMessage(std::string_view user_id, std::string_view name);

// The signature (64 lower-case hex characters) of the identity with the
// site secret; "" when the trimmed secret or user id is empty.
std::string SignUserIdentity(std::string_view secret, std::string_view user_id, std::string_view name);

// True when `hash` (trimmed, any letter case) is the identity's signature.
// The comparison takes the same time wherever the texts differ.
bool VerifyUserIdentityHash(std::string_view secret, std::string_view user_id, std::string_view name,
                            std::string_view hash);

// Applies the site's mode to a cleaned identity, setting its verified flag:
// without a user id it is accepted unverified; with one, "required" mode
// refuses a blank name ("identity_name_required") before looking at the
// hash, a right hash verifies it, "off" mode accepts it unverified, and
// otherwise it is refused ("identity_hash_invalid" when a hash was given,
// "identity_hash_required" when not). A null identity: "invalid identity".
Status ApplyIdentityVerification(VisitorIdentity* identity, std::string_view secret, std::string_view hash,
                                 std::string_view mode);

// One UPDATE of a qd_visitors row; `sql` is empty when there is nothing to
// write.
struct VisitorIdentityUpdate {
  std::string sql;
  DbArgs args;
};

// The statement that stores an identity on an existing visitor row. Only
// fields that bring a value are written, in this order:
//   a user id: external_user_id and identity_verified (1 or 0 as verified);
//   a name: name; without a user id, a name that differs from the stored
//     one also sets identity_verified to 0, since unsigned text must not
//     stand under the verified mark;
//   an e-mail: email;
//   given meta: meta_json;
//   and, with any of these, last_seen_at = now.
// Blank fields never erase stored ones.
VisitorIdentityUpdate BuildVisitorIdentityUpdate(int64_t visitor_id, std::string_view user_id, std::string_view name,
                                                 std::string_view email, std::string_view meta, bool has_meta,
                                                 bool verified, std::time_t now);

// Runs BuildVisitorIdentityUpdate on `db` at `now`. Nothing to write
// succeeds without a statement. A visitor id below 1: "invalid visitor"; a
// database failure is returned.
Status ApplyVisitorIdentity(Database& db, int64_t visitor_id, std::string_view user_id, std::string_view name,
                            std::string_view email, std::string_view meta, bool has_meta, bool verified,
                            int64_t now);
inline Status ApplyVisitorIdentity(Database& db, int64_t visitor_id, const VisitorIdentity& identity, int64_t now) {
  return ApplyVisitorIdentity(db, visitor_id, identity.user_id, identity.name, identity.email, identity.meta,
                              identity.has_meta, identity.verified, now);
}

}  // namespace quendal
