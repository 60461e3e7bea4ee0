// Opaque references: the 22-character names under which the owner console
// shows sites and chat sessions instead of their numeric ids.
//
// A reference is one AES-128 block (no chaining, no IV) holding a two-letter
// kind tag, the id as a big-endian 64-bit integer and six zero bytes, written
// in unpadded URL-safe Base64. The key is the first 16 bytes of SHA-256 over
// a fixed label followed by app.site_url_secret (trimmed), read anew on every
// call; while that setting is blank no reference can be made or read.
//
// Error texts are for the callers' checks and logs, never for users.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

inline constexpr std::size_t kOpaqueRefLength = 22;

inline constexpr std::string_view kErrRefInvalidID = "invalid id";
inline constexpr std::string_view kErrRefEmpty = "empty ref";
inline constexpr std::string_view kErrRefLength = "bad ref length";
inline constexpr std::string_view kErrRefMagic = "bad ref magic";
inline constexpr std::string_view kErrRefBadID = "bad id";
inline constexpr std::string_view kErrRefNoSecret = "site_url_secret is not set";

using SiteURLKey = std::array<unsigned char, 16>;

// The reference of a site / chat-session id; "invalid id" for 0 or below.
Result<std::string> EncodeSiteRef(int64_t id);
Result<std::string> EncodeSessionRef(int64_t id);

// The id named by a reference (blanks around it ignored). Fails with "empty
// ref", the Base64 decoder's "illegal base64 data at input byte N", "bad ref
// length", "bad ref magic" (also for a reference of the other kind) or "bad
// id" (a non-positive id).
Result<int64_t> DecodeSiteRef(std::string_view ref);
Result<int64_t> DecodeSessionRef(std::string_view ref);

// The key from the live configuration; fails while the setting is blank (or
// no configuration is loaded).
Result<SiteURLKey> DeriveSiteURLKey();

// AES-128 under `key` over each whole 16-byte block of `src`, written at the
// same offset of `dst` (which must be at least as long). Fails when `src` is
// not a whole number of blocks or the cipher fails.
Status EncryptECB(const SiteURLKey& key, std::span<unsigned char> dst, std::span<const unsigned char> src);
Status DecryptECB(const SiteURLKey& key, std::span<unsigned char> dst, std::span<const unsigned char> src);

}  // namespace quendal
