// Reads the few fields the load generator needs straight from a frame's
// text, without parsing it as a whole. The server writes its frames as
// compact JSON with sorted keys ({"payload":{...},"type":"..."}), so the
// type is found at the very end; frames of another key order (a relay's
// verbatim copies of ours) are still read, a little slower.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quendal::loadgen {

enum class FrameType { kOther, kMessageNew, kSessionUpdated };

FrameType TypeOf(std::string_view frame);

// The integer after `"key":` (first occurrence), e.g. IntField(f, "session_id").
std::optional<int64_t> IntField(std::string_view frame, std::string_view key);

// The boolean after `"key":`.
std::optional<bool> BoolField(std::string_view frame, std::string_view key);

// The text of the string after `"key":` as it stands in the frame. Strings
// holding escapes are not read (nullopt): none of the load generator's own
// contents has one.
std::optional<std::string_view> PlainStringField(std::string_view frame, std::string_view key);

}  // namespace quendal::loadgen
