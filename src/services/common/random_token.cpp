/*
 * Turns a failed draw from the random source into a logged abort, so that callers receive a plain
 * string and need no error path.
 */
#include "services/common/random_token.h"

#include <cstdlib>
#include <utility>

#include "platform/log.h"
#include "platform/random_hex.h"

namespace quendal {

std::string RandomHexOrAbort(std::size_t bytes, std::string_view log_tag, std::string_view what) {
  Result<std::string> out = RandomHex(bytes);
  if (!out.ok()) {
    log::Info("[" + std::string(log_tag) + "] cryptographic random source failed; cannot make " + std::string(what));
    std::abort();
  }
  return std::move(*out);
}

}  // namespace quendal
