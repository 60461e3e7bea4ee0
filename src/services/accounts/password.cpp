/*
 * Checks, hashes and verifies account passwords with libcrypt's bcrypt. HashPassword applies the
 * policy first, while VerifyPassword applies none and recomputes a hash from the salt and cost
 * held in the stored one. SpendPasswordCheck uses both: it hashes a fixed text once per process,
 * then verifies the given password against it and drops the answer. Each crypt_r call gets a work
 * buffer of its own, so calls share nothing but the statics built on first use.
 */
#include "services/accounts/password.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "platform/secure_compare.h"
#include "platform/text/unicode_space.h"
#include "services/common/utf8_runes.h"

namespace quendal {
namespace {


// Entries must be lower case, since the lookup uses lowered text. Short ones matter too: "root"
// plus two blanks has six characters, passes the length check and is then trimmed to "root".
const std::unordered_set<std::string>& WeakPasswords() {
  static const std::unordered_set<std::string> weak = {
      "123456",   "1234567",  "12345678", "123456789", "1234567890", "password", "password1",
      "passw0rd", "qwerty",   "qwerty123", "abc123",   "abcdef",     "11111111", "000000",
      "666666",   "888888",   "88888888", "admin",     "admin123",   "admin888", "root",
      "root123",  "letmein",  "welcome",  "iloveyou",  "monkey",     "dragon",   "master",
      "login",    "quendal",  "norvix",   "dravent",   "brenholt",
  };
  return weak;
}

// Lower case as Unicode's simple mapping gives it, as far as it can matter
// for the ASCII weak list: A-Z, and the two non-ASCII letters whose lower
// case is an ASCII letter (U+0130 to "i", KELVIN SIGN U+212A to "k").
std::string LowerForWeakCheck(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // compare clamps at the end of the text, so a sequence cut short there simply falls through to
    // the byte copy.
    if (s.compare(i, 2, "\xC4\xB0") == 0) {
      out.push_back('i');
      ++i;
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
    } else {
      char c = s[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

// libcrypt reports failure by a null pointer or by a text starting with "*", which can never be a
// real hash.
bool IsBcryptFailure(const char* out) { return out == nullptr || out[0] == '*' || out[0] == '\0'; }

}  // namespace

Status ValidatePassword(std::string_view password) {
  if (text::RuneCount(password) < kMinPasswordRunes) return Error{std::string(kErrPasswordTooShort)};
  // Bytes, not characters: 25 three-byte characters pass the minimum but make 75 bytes and are
  // refused here.
  if (password.size() > kMaxPasswordBytes) return Error{std::string(kErrPasswordTooLong)};
  if (WeakPasswords().contains(LowerForWeakCheck(text::TrimSpace(password)))) {
    return Error{std::string(kErrPasswordTooWeak)};
  }
  return Status::Ok();
}

Result<std::string> HashPassword(std::string_view password) {
  if (Status st = ValidatePassword(password); !st) return st.error();
  if (password.find('\0') != std::string_view::npos) return Error{"password contains a NUL byte"};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null source of random bytes makes the library draw the salt from the system itself.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Error{std::string("bcrypt salt: ") + std::strerror(errno)};
  }
  auto data = std::make_unique<crypt_data>();  // 32 KiB: kept off the stack
  const std::string pw(password);
  const char* hash = crypt_r(pw.c_str(), setting, data.get());
  if (IsBcryptFailure(hash)) return Error{"bcrypt failed"};
  // The hash points into the crypt_data buffer, so it is copied before that buffer is freed.
  return std::string(hash);
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  if (password.empty() || hash.empty()) return false;
  if (password.find('\0') != std::string_view::npos || hash.find('\0') != std::string_view::npos) return false;
  // crypt_r picks its algorithm from the prefix; this keeps hashes of other schemes from being
  // verified.
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  // The whole stored hash serves as the setting, because crypt_r reads just the version, cost and
  // salt at its front.
  const std::string setting(hash);
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (IsBcryptFailure(out)) return false;
  return text::ConstantTimeEquals(out, hash);
}

// An empty password is replaced by "-", since VerifyPassword returns at once for an empty one and
// would spend no time.
void SpendPasswordCheck(std::string_view password) {
  // A hash of the same cost as every stored one, made once.
  static const std::string kStandIn = [] {
    Result<std::string> hash = HashPassword("stand-in for an account that does not exist");
    return hash.ok() ? *hash : std::string();
  }();
  (void)VerifyPassword(password.empty() ? std::string_view("-") : password, kStandIn);
}

}  // namespace quendal
