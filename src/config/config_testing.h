// For tests only: forget the live record and the configuration path, as at
// process start.
#pragma once

namespace quendal {

void ResetConfigStateForTesting();

}  // namespace quendal
