/*
 * Turns a positive id into a short URL-safe text and back. EncodeRef packs a two-byte tag and the
 * id into one 16-byte block, encrypts it with AES-128 and writes it as unpadded Base64; DecodeRef
 * undoes these steps in reverse and checks the tag and id. Both derive the key from the configured
 * secret on each call, so a reference can be read back only while that secret stays the same.
 */
#include "services/common/opaque_ref.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <string>

#include "config/config.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

constexpr std::size_t kBlock = 16;

// Fixed once references are in use: changing either invalidates every link.
constexpr std::string_view kKeyLabel = "quendal-opaque-ref-key-v1";
// Stops the build when an edit changes the label's length; a change that keeps the length passes
// unnoticed.
static_assert(kKeyLabel.size() == 25);
// The tags differ in their second byte, so a site's reference is refused where a session's is
// expected, and the other way round.
constexpr std::array<unsigned char, 2> kSiteTag = {'Q', 'S'};
constexpr std::array<unsigned char, 2> kSessionTag = {'Q', 'C'};

constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Encrypts or decrypts whole blocks, each independently of the others. Sizes are checked first
// because the loop writes as many bytes to dst as it reads from src.
Status RunECB(const SiteURLKey& key, std::span<unsigned char> dst, std::span<const unsigned char> src, bool encrypt) {
  if (src.size() % kBlock != 0) return Error{"ecb: input not full blocks"};
  if (dst.size() < src.size()) return Error{"ecb: output smaller than input"};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error{"ecb: no cipher context"};
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Error{"ecb: cipher init failed"};
  }
  for (std::size_t off = 0; off < src.size(); off += kBlock) {
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), dst.data() + off, &written, src.data() + off, static_cast<int>(kBlock)) != 1 ||
        written != static_cast<int>(kBlock)) {
      return Error{"ecb: cipher failed"};
    }
  }
  return Status::Ok();
}

std::string EncodeRawURLBase64(std::span<const unsigned char> bytes) {
  std::string out;
  // The length without "=" padding, rounded up: 16 bytes give (64 + 2) / 3 = 22 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kURLAlphabet[(v >> 18) & 63]);
    out.push_back(kURLAlphabet[(v >> 12) & 63]);
    out.push_back(kURLAlphabet[(v >> 6) & 63]);
    out.push_back(kURLAlphabet[v & 63]);
  }
  // One byte left over becomes 2 characters, two bytes become 3. A 16-byte block has five groups
  // of three and one byte over: 20 + 2 characters.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kURLAlphabet[(v >> 18) & 63]);
    out.push_back(kURLAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kURLAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// The inverse of kURLAlphabet, so the two must change together. Anything else gives -1, including
// "=", "+" and "/".
int URLBase64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error CorruptInput(std::size_t at) { return Error{"illegal base64 data at input byte " + std::to_string(at)}; }

// Unpadded URL-safe Base64; unused trailing bits are ignored.
Result<std::string> DecodeRawURLBase64(std::string_view text) {
  // Checks every character before decoding, so the loop below never shifts in a -1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (URLBase64Value(text[i]) < 0) return CorruptInput(i);
  }
  // A single character after the last group of four carries 6 bits, too few for a byte, so no
  // encoder produces such a length.
  if (text.size() % 4 == 1) return CorruptInput(text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // Old bits are pushed out at the top of the unsigned accumulator; only the lowest `bits` bits
    // still count. For 22 characters, 132 bits give 16 bytes with 4 left over.
    acc = (acc << 6) | static_cast<uint32_t>(URLBase64Value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The same id, tag and secret always give the same text, as nothing random goes into the block.
Result<std::string> EncodeRef(int64_t id, const std::array<unsigned char, 2>& tag) {
  if (id <= 0) return Error{std::string(kErrRefInvalidID)};
  Result<SiteURLKey> key = DeriveSiteURLKey();
  if (!key) return key.error();
  std::array<unsigned char, kBlock> plain{};
  plain[0] = tag[0];
  plain[1] = tag[1];
  const auto uid = static_cast<uint64_t>(id);
  // Writes the id with its highest byte first at positions 2 to 9; the rest stays zero. Id 258
  // puts 1 at position 8 and 2 at position 9.
  for (int i = 0; i < 8; ++i) plain[2 + i] = static_cast<unsigned char>(uid >> (56 - 8 * i));
  std::array<unsigned char, kBlock> sealed{};
  if (Status st = EncryptECB(*key, sealed, plain); !st) return st.error();
  return EncodeRawURLBase64(sealed);
}

Result<int64_t> DecodeRef(std::string_view ref, const std::array<unsigned char, 2>& tag) {
  const std::string_view trimmed = text::TrimSpace(ref);
  if (trimmed.empty()) return Error{std::string(kErrRefEmpty)};
  Result<std::string> raw = DecodeRawURLBase64(trimmed);
  if (!raw) return raw.error();
  // Must come before the span below, which reads exactly kBlock bytes from raw.
  if (raw->size() != kBlock) return Error{std::string(kErrRefLength)};
  Result<SiteURLKey> key = DeriveSiteURLKey();
  if (!key) return key.error();
  std::array<unsigned char, kBlock> plain{};
  const auto* sealed = reinterpret_cast<const unsigned char*>(raw->data());
  if (Status st = DecryptECB(*key, plain, std::span<const unsigned char>(sealed, kBlock)); !st) return st.error();
  // Decryption itself accepts any block, so this is where a reference of the other kind is
  // noticed, or one made under a different secret, whose bytes come out scrambled.
  if (plain[0] != tag[0] || plain[1] != tag[1]) return Error{std::string(kErrRefMagic)};
  uint64_t uid = 0;
  for (int i = 0; i < 8; ++i) uid = (uid << 8) | plain[2 + i];
  const auto id = static_cast<int64_t>(uid);
  // A value above the int64 maximum turns negative in the cast, so this refuses it along with 0.
  if (id <= 0) return Error{std::string(kErrRefBadID)};
  return id;
}

}  // namespace

// Hashes the label followed by the trimmed secret and takes the key from the front of the 32-byte
// digest. Blanks around the configured secret therefore make no difference, and a blank one is an
// error instead of a key made from the label alone.
Result<SiteURLKey> DeriveSiteURLKey() {
  ConfigPtr cfg = GetConfig();
  const std::string_view secret = cfg ? text::TrimSpace(cfg->app.site_url_secret) : std::string_view{};
  if (secret.empty()) return Error{std::string(kErrRefNoSecret)};
  std::string material(kKeyLabel);
  material.append(secret);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest) == nullptr) {
    return Error{"sha256 failed"};
  }
  SiteURLKey key{};
  std::copy(digest, digest + key.size(), key.begin());
  return key;
}

Status EncryptECB(const SiteURLKey& key, std::span<unsigned char> dst, std::span<const unsigned char> src) {
  return RunECB(key, dst, src, true);
}

Status DecryptECB(const SiteURLKey& key, std::span<unsigned char> dst, std::span<const unsigned char> src) {
  return RunECB(key, dst, src, false);
}

Result<std::string> EncodeSiteRef(int64_t id) { return EncodeRef(id, kSiteTag); }
Result<std::string> EncodeSessionRef(int64_t id) { return EncodeRef(id, kSessionTag); }
Result<int64_t> DecodeSiteRef(std::string_view ref) { return DecodeRef(ref, kSiteTag); }
Result<int64_t> DecodeSessionRef(std::string_view ref) { return DecodeRef(ref, kSessionTag); }

}  // namespace quendal
