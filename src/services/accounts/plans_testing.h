// For tests only: forget that qd_plans was seeded, as at process start.
#pragma once

namespace quendal {

void ResetPlanSeedForTesting();

}  // namespace quendal
