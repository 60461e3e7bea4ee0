/*
 * Wraps handlers and admission checks so that each call looks up the database and hub itself.
 * Nothing is captured but the wrapped function, so a replaced database is picked up by the next
 * request.
 */
#include "handlers/common/route_deps.h"

#include <memory>
#include <utility>

#include "handlers/common/reply.h"
#include "infra/i18n/translate.h"

namespace quendal {

http::Handler WithDeps(DepsHandler handler) {
  return [handler = std::move(handler)](http::Request& r, http::Response& w) {
    // This shared pointer keeps the database alive until the handler returns; `deps` holds plain
    // references and must not be kept beyond the call.
    const std::shared_ptr<Database> db = GetDB();
    if (!db) return JSONMsg(w, 500, false, T("handlers.err_system"));
    const RequestDeps deps{.db = *db, .hub = WSHub()};
    handler(r, w, deps);
  };
}

std::function<bool(const http::Request&, http::Response&)> AdmitWithDeps(DepsAdmission check) {
  return [check = std::move(check)](const http::Request& r, http::Response& w) {
    const std::shared_ptr<Database> db = GetDB();
    if (!db) {
      JSONMsg(w, 500, false, T("handlers.err_system"));
      return false;
    }
    const RequestDeps deps{.db = *db, .hub = WSHub()};
    return check(r, w, deps);
  };
}

}  // namespace quendal
