// Test hooks of the IP-database download.
#pragma once

namespace quendal {

// Forgets the status record and the running flag, as at a process start.
void ResetIpgeoDownloadForTesting();

}  // namespace quendal
