// For tests only.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace quendal {

// Forgets the catalogues, the fallback language and the language directory,
// as at process start.
void ResetLocalesForTesting();

// InitLocales as a build whose default language is `build_default`.
Status InitLocalesWithBuildDefault(std::string_view build_default);

}  // namespace quendal
