/*
 * Turns a preferred name or an e-mail address into a free local account name, and makes the random
 * texts of sign-on. Picking reduces the preferred name, then the part of the address before "@",
 * to plain name bytes and falls back to a random name. Ensuring then probes qd_users for that name
 * and for suffixed variants; the lookup reserves nothing, so "free" holds only at the moment of
 * the query. All random parts come from one encoder, whose failure reaches callers as an Error or,
 * from the functions returning a plain string, as "".
 */
#include "services/accounts/oauth_username.h"

#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "platform/text/unicode_space.h"
#include "services/common/utf8_runes.h"

namespace quendal {
namespace {

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The result is a view into the caller's characters, so it must not outlive them. Text made only
// of "_" ends up empty.
std::string_view TrimUnderscores(std::string_view s) {
  while (!s.empty() && s.front() == '_') s.remove_prefix(1);
  while (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return s;
}

Result<bool> NameTaken(Database& db, const std::string& name) {
  Result<std::optional<DbValue>> row = db.GetOnePrepared("SELECT id FROM qd_users WHERE username = ? LIMIT 1", {name});
  if (!row.ok()) return row.error();
  return row->has_value();
}

}  // namespace

Result<std::string> OAuthRandomText(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Error{"crypto/rand: random source failed"};
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Exact unpadded length: 8 bytes give (32 + 2) / 3 = 11 characters, 28 bytes give 38.
  out.reserve((bytes * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes; i += 3) {
    const unsigned v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One left-over byte fills 2 characters and two fill 3, the missing low bits being zero. For 8
  // bytes, two full groups give 8 characters and the last two bytes give 3.
  if (bytes - i == 1) {
    const unsigned v = raw[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes - i == 2) {
    const unsigned v = (raw[i] << 16) | (raw[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string OAuthSanitizeUsername(std::string_view text) {
  // Every character that is not an ASCII letter, digit or "_" (" ", "." and
  // "-" among them) becomes one "_".
  std::string mapped;
  // Works by character, not by byte, so a three-byte character becomes one "_" instead of three.
  for (std::string_view rune : text::SplitRunes(text::TrimSpace(text))) {
    mapped.push_back(rune.size() == 1 && IsNameByte(rune[0]) ? rune[0] : '_');
  }
  std::string single;
  single.reserve(mapped.size());
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    single.push_back(mapped[i]);
    // Skips the second "_" of a pair without looking at the result again: "a__b" gives "a_b",
    // while "a____b" gives "a__b".
    if (mapped[i] == '_' && i + 1 < mapped.size() && mapped[i + 1] == '_') ++i;
  }
  std::string_view name = TrimUnderscores(single);
  name = name.substr(0, std::min(name.size(), kOAuthUsernameMax));
  // The cut can fall just after an inner "_", which would otherwise end the name.
  return std::string(TrimUnderscores(name));
}

std::string OAuthPickUsername(std::string_view preferred, std::string_view email, std::string_view /*subject*/) {
  std::string name = OAuthSanitizeUsername(preferred);
  if (name.size() >= 3) return name;
  if (!email.empty()) {
    // Without an "@", find gives npos and the whole text is used.
    name = OAuthSanitizeUsername(email.substr(0, email.find('@')));
    if (name.size() >= 3) return name;
  }
  Result<std::string> random = OAuthRandomText(8);
  return random ? "u" + *random : std::string();
}

Result<std::string> OAuthEnsureUsername(Database& db, std::string_view name_in, std::string_view subject) {
  std::string name(name_in);
  // With both sources empty, picking goes straight to the random name. It returns "" on failure,
  // which the next check turns into an error.
  if (text::RuneCount(name) < 3) name = OAuthPickUsername("", "", subject);
  if (text::RuneCount(name) < 3) return Error{"oauth username: random source failed"};
  for (int i = 0; i < kOAuthUsernameCandidates; ++i) {
    std::string candidate = name;
    if (i > 0) {
      const std::string suffix = "_" + std::to_string(i);
      // Makes room for the suffix: "_1" keeps 30 characters and "_79" keeps 29, so either
      // candidate has at most 32. The first candidate is the name as given, uncut.
      const std::size_t keep = std::max<std::size_t>(kOAuthUsernameMax - suffix.size(), 3);
      candidate = std::string(text::RunePrefix(name, keep)) + suffix;
    }
    Result<bool> taken = NameTaken(db, candidate);
    if (!taken.ok()) return taken.error();
    if (!*taken) return candidate;
  }
  return Error{"oauth username exhausted"};
}

std::string OAuthPlaceholderPassword() {
  Result<std::string> random = OAuthRandomText(28);
  return random ? "oauth:" + *random : std::string();
}

}  // namespace quendal
