/*
 * Wraps a message type and a copy of its payload in one JSON object and serialises it.
 */
#include "infra/ws/ws_envelope.h"

#include "platform/json.h"

namespace quendal {

std::string WSEnvelope(std::string_view type, const nlohmann::json& payload) {
  nlohmann::json frame = nlohmann::json::object();
  frame["type"] = std::string(type);
  frame["payload"] = payload;
  return json::Dump(frame);
}

}  // namespace quendal
