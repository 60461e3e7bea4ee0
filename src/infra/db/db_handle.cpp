// The process-wide database handle behind its own readers-writer lock.
#include <mutex>
#include <shared_mutex>

#include "infra/db/database.h"

namespace quendal {
namespace {

struct Handle {
  std::shared_mutex mu;
  std::shared_ptr<Database> db;
};

// The local static is built on the first call, so code that runs during static initialization can
// use it too.
Handle& TheHandle() {
  static Handle handle;
  return handle;
}

}  // namespace

// Hands out a second owner, so the Database outlives a SetDB or CloseDB made while the caller uses
// it.
std::shared_ptr<Database> GetDB() {
  Handle& h = TheHandle();
  std::shared_lock<std::shared_mutex> lock(h.mu);
  return h.db;
}

void SetDB(std::shared_ptr<Database> db) {
  Handle& h = TheHandle();
  std::unique_lock<std::shared_mutex> lock(h.mu);
  h.db = std::move(db);
}

// The handle is emptied even when Close fails.
Status CloseDB() {
  Handle& h = TheHandle();
  std::unique_lock<std::shared_mutex> lock(h.mu);
  if (!h.db) return Status::Ok();
  Status st = h.db->Close();
  h.db.reset();
  return st;
}

}  // namespace quendal
