// The setup wizard's routes, bound in both run modes: the wizard page, its
// information calls, the database settings, the schema import and the
// installation run; and the root page of install mode. Every changing call
// refuses once cache/install.lock exists.
#pragma once

#include <functional>

#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

// GET /install and the routes under /api/install/. `schedule_restart` is
// what a successful installation run calls to restart the process into
// installed mode (ScheduleInstallSelfRestart when not given).
Status RegisterInstallRoutes(http::Router& router, std::function<bool()> schedule_restart = nullptr);

// "/" of install mode, which also takes every request no other route takes:
// the exact path "/" goes to /install while the lock is missing and gets the
// restart-required page once it exists; any other path is 404.
void HandleInstallModeRoot(http::Request& req, http::Response& res);

}  // namespace quendal
