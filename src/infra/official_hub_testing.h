// Test hooks of the update-hub client.
#pragma once

#include <string_view>

namespace quendal {

// Replaces the build's hub override, so tests can point the client at a fake
// hub on a loopback port ("" stands for a standard build without one).
void SetOfficialHubOverrideForTesting(std::string_view base);
// Back to the build's own override.
void RestoreOfficialHubOverrideForTesting();

}  // namespace quendal
