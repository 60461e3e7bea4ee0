#include "infra/translate.h"

namespace quendal {

// The language packs plug in here: until they are loaded every key stands
// for itself, which is also the answer for a key no pack knows.
std::string T(std::string_view key) { return std::string(key); }

}  // namespace quendal
