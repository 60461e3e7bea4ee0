/*
 * Checks the lengths first, since CRYPTO_memcmp reads a.size() bytes from both buffers.
 */
#include "platform/secure_compare.h"

#include <openssl/crypto.h>

namespace quendal::text {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quendal::text
