// The one frame format of every WebSocket message: a JSON object holding
// the message type and its payload.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quendal {

// The bytes of the frame {"payload": payload, "type": type}, written
// compactly with sorted keys and <, > and & escaped (see json::Dump).
std::string WSEnvelope(std::string_view type, const nlohmann::json& payload);

}  // namespace quendal
