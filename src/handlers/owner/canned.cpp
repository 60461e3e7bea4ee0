/*
 * Turns canned-reply requests into calls to the reply store, passing the logged-in user's id to
 * each read, save and delete so that a request reaches that user's replies alone. A handler goes
 * through login, input checks and store in that order and returns at the first failure, whose
 * answer is written by then. The page and both list routes share LoadReplies, which chooses only
 * the form of the error by its caller.
 */
#include "handlers/owner/canned.h"

#include <cstdint>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/common/auth_session.h"
#include "handlers/common/page_render.h"
#include "handlers/common/reply.h"
#include "infra/i18n/translate.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/answers/canned_replies.h"
#include "services/chat/chat_types.h"

namespace quendal {
namespace {

// The save request as sent, before CleanCannedReply turns it into CannedReplyFields. The defaults
// stand in for absent fields: a body without an id keeps 0 and so makes a new reply.
struct SaveBody {
  int64_t id = 0;
  std::string title;
  std::string content;
  std::string shortcut;
  int32_t sort_order = 0;  // the column is INT: a larger number is refused as invalid
};

// Returns no result of its own: a field that does not fit shows in r.ok(), which the caller must
// check before it uses b.
void ReadJsonFields(json::ObjectReader& r, SaveBody& b) {
  r.Field("id", b.id);
  r.Field("title", b.title);
  r.Field("content", b.content);
  r.Field("shortcut", b.shortcut);
  r.Field("sort_order", b.sort_order);
}

// The user's replies; a failed read is logged and answered 500 (JSON for
// the API, the plain text for the page), and nothing is given.
std::optional<std::vector<CannedReply>> LoadReplies(Database& db, http::Response& w, int64_t user_id, bool as_json) {
  Result<std::vector<CannedReply>> replies = ListCannedReplies(db, user_id);
  if (replies.ok()) return std::move(*replies);
  // The database's message goes to the log only; the client gets the general system error.
  log::Info("[canned] list user=" + std::to_string(user_id) + ": " + replies.error().message);
  if (as_json) {
    JSONMsg(w, 500, false, T("handlers.err_system"));
  } else {
    http::PlainError(w, T("handlers.err_system"), 500);
  }
  return std::nullopt;
}

// Gives void, so that a handler can answer and stop in one statement, `return Refuse(...)`.
void Refuse(http::Response& w, int status, std::string_view message) { JSONMsg(w, status, false, message); }

}  // namespace

void HandleUserCanned(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  const std::optional<std::vector<CannedReply>> replies = LoadReplies(deps.db, w, user.id, false);
  // Only a failed read has no value here; a user without replies passes with an empty list and
  // gets the page.
  if (!replies) return;
  nlohmann::json items = nlohmann::json::array();
  for (const CannedReply& c : *replies) {
    items.push_back({{"id", c.id},
                     {"title", c.title},
                     {"content", c.content},
                     {"shortcut", c.shortcut},
                     {"sort_order", c.sort_order},
                     {"updated_at", c.updated_at}});
  }
  TemplateData td = BaseTemplateData(deps.db, r, user, T("user.canned.title"), "user",
                                     {{"ActiveNav", "canned"}, {"Items", std::move(items)}});
  RenderHTML(w, "user/canned.html", td);
}

void HandleAPIUserCannedList(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  const std::optional<std::vector<CannedReply>> replies = LoadReplies(deps.db, w, user.id, true);
  if (!replies) return;
  // Starts as an array because a default json value is null, and a user without replies would then
  // get null in place of [].
  nlohmann::json items = nlohmann::json::array();
  for (const CannedReply& c : *replies) {
    items.push_back({{"id", c.id}, {"title", c.title}, {"content", c.content}, {"shortcut", c.shortcut}});
  }
  JSONPayload(w, true, {{"items", std::move(items)}});
}

void HandleAPIAgentCanned(http::Request& r, http::Response& w, const RequestDeps& deps) {
  // Forwards the login check too, so the list is that of the account logged in at the agent
  // console.
  HandleAPIUserCannedList(r, w, deps);
}

void HandleAPIUserCannedSave(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;

  json::ObjectReader reader;
  SaveBody body;
  if (!json::ParseObject(r.body, kCannedSaveBodyBytes, reader).ok()) return Refuse(w, 400, "invalid");
  ReadJsonFields(reader, body);
  // Valid JSON can still fail here: a sort_order of 3000000000 parses, but exceeds the 32-bit
  // maximum of 2147483647.
  if (!reader.ok()) return Refuse(w, 400, "invalid");

  CannedReplyFields fields;
  // Fills `fields` with the cleaned values; from here on the raw body supplies only its id.
  if (!CleanCannedReply(body.title, body.content, body.shortcut, body.sort_order, fields)) {
    return Refuse(w, 400, T("handlers.err_content_required"));
  }

  Result<int64_t> saved = SaveCannedReply(deps.db, user.id, body.id, fields, ChatNow());
  if (saved.ok()) return JSONPayload(w, true, {{"id", *saved}});
  const std::string& refusal = saved.error().message;
  // The store's refusals are told apart by message text, and this message is also the translation
  // key of the answer.
  if (refusal == kCannedErrLimit) return Refuse(w, 400, T(kCannedErrLimit));
  // A failed insert is the server's fault; a failed rewrite has always been
  // answered like a reply that is not the user's.
  const int status = refusal == kCannedErrSaveFailed && body.id <= 0 ? 500 : 400;
  // A failed insert with id 0 gives 500, the same failure with id 7 gives 400. Every refusal but
  // the limit ends in this one text.
  Refuse(w, status, T(kCannedErrSaveFailed));
}

void HandleAPIUserCannedDelete(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  const int64_t id = ParseWholeInt(r.PathValue("id"));
  // Relies on ParseWholeInt giving 0 or less for text that is not a whole number.
  if (id <= 0) return Refuse(w, 400, "invalid");
  Status st = DeleteCannedReply(deps.db, user.id, id);
  if (!st.ok()) {
    log::Info("[canned] delete user=" + std::to_string(user.id) + " id=" + std::to_string(id) + ": " +
              st.error().message);
    return Refuse(w, 500, T("handlers.err_delete_failed"));
  }
  // A second delete of the same id gets this answer too, so a client can repeat a call whose
  // answer was lost.
  JSONPayload(w, true, {{"id", id}});
}

// The save route's cap is the constant its parser also gets, so both limits change together.
Status RegisterCannedRoutes(http::Router& router) {
  return router.HandleAll({
      {"GET /user/canned", WithDeps(HandleUserCanned)},
      {"GET /api/user/canned", WithDeps(HandleAPIUserCannedList)},
      {"GET /api/agent/canned", WithDeps(HandleAPIAgentCanned)},
      {"POST /api/user/canned", WithDeps(HandleAPIUserCannedSave), {.max_body_bytes = kCannedSaveBodyBytes}},
      {"POST /api/user/canned/{id}/delete", WithDeps(HandleAPIUserCannedDelete)},
  });
}

}  // namespace quendal
