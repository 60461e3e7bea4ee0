// Random values that the server cannot do without: site keys and secrets,
// visitor tokens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quendal {

// `bytes` bytes from the cryptographic random source as 2 * `bytes`
// lower-case hex digits (RandomHex). A failing source is fatal: the process
// logs "[<log_tag>] cryptographic random source failed; cannot make <what>"
// and aborts rather than hand out a guessable value.
std::string RandomHexOrAbort(std::size_t bytes, std::string_view log_tag, std::string_view what);

}  // namespace quendal
