// Bytes as lower-case hexadecimal, and random tokens made that way from the
// cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

#include "platform/result.h"

namespace quendal {

// Two lower-case hex digits per byte.
std::string HexLower(const unsigned char* bytes, std::size_t n);

// `n` bytes from the cryptographic random source as 2n hex digits; the error
// "crypto/rand: random source failed" when the source fails.
Result<std::string> RandomHex(std::size_t n);

}  // namespace quendal
