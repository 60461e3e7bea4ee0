// The identity provider's answers as the sign-on reads them: the token
// endpoint's JSON and the user-information JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

// The token endpoint's answer; only access_token is used.
struct OAuthTokenResponse {
  std::string access_token;
  std::string token_type;
  int64_t expires_in = 0;
};

// What the sign-on takes from the user information, each value as text and
// trimmed.
struct OAuthUserClaims {
  std::string sub;
  std::string preferred_username;  // preferred_username, else username
  std::string email;
  // email_verified is the boolean true or the text "true". Only a verified
  // address may attach the identity to an existing account.
  bool email_verified = false;
};

// Longest subject kept, in characters: the length of the column that stores
// it, which is also the longest identifier providers issue.
inline constexpr std::size_t kOAuthSubjectMax = 255;

// The token answer decoded leniently (keys matched also without letter case,
// unknown keys ignored, a value of the wrong type is an error). Errors: the
// decoder's, or "missing access_token" when the token is blank. The token is
// returned as received.
Result<OAuthTokenResponse> ParseOAuthTokenResponse(std::string_view body);

// The user information, one JSON object. Values become text: texts as they
// are, integers with all their digits, other numbers as written in the
// answer (never rounded through a float, so distinct large subjects stay
// distinct), booleans as "true"/"false", null, objects and arrays as "".
// Errors: not JSON, not an object, nesting deeper than 1000, "missing sub",
// or "sub too long" beyond kOAuthSubjectMax characters.
Result<OAuthUserClaims> ParseOAuthUserinfo(std::string_view body);

}  // namespace quendal
