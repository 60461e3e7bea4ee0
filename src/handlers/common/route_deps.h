// The glue between route tables and handlers: a handler takes what it works
// with (the database, the hub) as a parameter, and the route table binds it
// to the process-wide handles, read afresh for every request (the database
// handle may be replaced while the process runs, by the setup wizard or a
// test). Only route tables and main.cpp call WithDeps.
//
// Thread-safety: the bound handler may run on any handler thread at once;
// the handles it is given are themselves safe to share.
#pragma once

#include <functional>
#include <memory>

#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "platform/http/http_types.h"

namespace quendal {

struct RequestDeps {
  Database& db;
  Hub& hub;
};

using DepsHandler = std::function<void(http::Request&, http::Response&, const RequestDeps&)>;

// Gives the process's database at the moment of the call (empty while it has
// none), for layers that outlive one request or must answer without one.
using DatabaseSource = std::function<std::shared_ptr<Database>()>;

// `handler` with the process's database and hub. While there is no database
// the request is answered 500 {"message":<handlers.err_system>,
// "success":false} and the handler does not run.
http::Handler WithDeps(DepsHandler handler);

// A check of a request's head before its body is read (http::BodyRule::admit):
// true admits it; false refuses it with the answer written.
using DepsAdmission = std::function<bool(const http::Request&, http::Response&, const RequestDeps&)>;

// `check` with the process's database and hub, for a route's
// RouteOptions::admit. Without a database it refuses as WithDeps answers.
std::function<bool(const http::Request&, http::Response&)> AdmitWithDeps(DepsAdmission check);

}  // namespace quendal
