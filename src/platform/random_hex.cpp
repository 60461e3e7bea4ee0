/*
 * Writes bytes as hex digits, and fills a buffer from OpenSSL's RAND_bytes to make random tokens.
 */
#include "platform/random_hex.h"

#include <openssl/rand.h>

#include <vector>

namespace quendal {

std::string HexLower(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // High four bits first: 0xAF gives "af".
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

Result<std::string> RandomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  // Zero bytes skip the source and give an empty string.
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    return Error{"crypto/rand: random source failed"};
  }
  return HexLower(bytes.data(), n);
}

}  // namespace quendal
