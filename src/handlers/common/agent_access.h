// The logged-in user as the chat's access rules see it (services/chat/
// session_access.h): its id and whether it is the administrator. Shared by
// the agent socket, the agent API, the uploads and the owner's chat views.
#pragma once

#include "handlers/common/auth_session.h"
#include "services/chat/chat_types.h"
#include "services/chat/session_access.h"

namespace quendal {

inline ChatActor ChatActorOf(const SessionUser& user) {
  return ChatActor{.user_id = user.id, .administrator = user.role == kRoleAdministrator};
}

}  // namespace quendal
