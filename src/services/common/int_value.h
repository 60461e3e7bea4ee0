// Reading database values as 64-bit integers in the services.
#pragma once

#include <cstdint>
#include <optional>

#include "infra/db/db_value.h"

namespace quendal {

// A row value as an integer:
//   integers: the value (an unsigned one beyond the int64 range gives the
//             int64 maximum);
//   floats:   truncated towards zero (NaN gives 0, values beyond the range
//             the nearest limit);
//   text and bytes: the leading decimal digits 0-9, read until the first
//             other character (no sign, no blanks; no digit gives 0; more
//             digits than fit give the int64 maximum);
//   NULL, booleans, times: 0.
int64_t ToInt64v(const DbValue& value);

// As above; no value gives 0.
int64_t ToInt64v(const std::optional<DbValue>& value);

}  // namespace quendal
