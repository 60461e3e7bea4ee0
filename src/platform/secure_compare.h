// Comparing secrets (tokens, digests, signatures) without leaking through
// timing how much of a guess was right.
#pragma once

#include <string_view>

namespace quendal::text {

// True when both texts hold the same bytes. The time taken depends only on
// the lengths, never on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quendal::text
