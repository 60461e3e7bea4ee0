#include "handlers/owner/canned.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/common/auth_session.h"
#include "handlers/common/page_render.h"
#include "handlers/common/reply.h"
#include "infra/db/database.h"
#include "infra/i18n/translate.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/answers/canned_replies.h"
#include "services/chat/chat_types.h"

namespace quendal {
namespace {

struct SaveBody {
  int64_t id = 0;
  std::string title;
  std::string content;
  std::string shortcut;
  int32_t sort_order = 0;  // the column is INT: a larger number is refused as invalid
};

void ReadJsonFields(json::ObjectReader& r, SaveBody& b) {
  r.Field("id", b.id);
  r.Field("title", b.title);
  r.Field("content", b.content);
  r.Field("shortcut", b.shortcut);
  r.Field("sort_order", b.sort_order);
}

// The user's replies, or none (logged) when they cannot be read.
std::vector<CannedReply> LoadReplies(int64_t user_id) {
  const std::shared_ptr<Database> db = GetDB();
  if (!db) return {};
  Result<std::vector<CannedReply>> replies = ListCannedReplies(*db, user_id);
  if (!replies.ok()) {
    log::Info("[canned] list user=" + std::to_string(user_id) + ": " + replies.error().message);
    return {};
  }
  return std::move(*replies);
}

void Refuse(http::Response& w, int status, std::string_view message) { JSONMsg(w, status, false, message); }

}  // namespace

void HandleUserCanned(http::Request& r, http::Response& w) {
  SessionUser user;
  if (!RequireLogin(w, r, user)) return;
  nlohmann::json items = nlohmann::json::array();
  for (const CannedReply& c : LoadReplies(user.ID)) {
    items.push_back({{"id", c.id},
                     {"title", c.title},
                     {"content", c.content},
                     {"shortcut", c.shortcut},
                     {"sort_order", c.sort_order},
                     {"updated_at", c.updated_at}});
  }
  TemplateData td =
      BaseTemplateData(r, user, T("user.canned.title"), "user", {{"ActiveNav", "canned"}, {"Items", std::move(items)}});
  RenderHTML(w, "user/canned.html", td);
}

void HandleAPIUserCannedList(http::Request& r, http::Response& w) {
  SessionUser user;
  if (!RequireLogin(w, r, user)) return;
  nlohmann::json items = nlohmann::json::array();
  for (const CannedReply& c : LoadReplies(user.ID)) {
    items.push_back({{"id", c.id}, {"title", c.title}, {"content", c.content}, {"shortcut", c.shortcut}});
  }
  JSONPayload(w, true, {{"items", std::move(items)}});
}

void HandleAPIAgentCanned(http::Request& r, http::Response& w) { HandleAPIUserCannedList(r, w); }

void HandleAPIUserCannedSave(http::Request& r, http::Response& w) {
  SessionUser user;
  if (!RequireLogin(w, r, user)) return;

  json::ObjectReader reader;
  SaveBody body;
  if (!json::ParseObject(r.body, kCannedSaveBodyBytes, reader).ok()) return Refuse(w, 400, "invalid");
  ReadJsonFields(reader, body);
  if (!reader.ok()) return Refuse(w, 400, "invalid");

  CannedReplyFields fields;
  if (!CleanCannedReply(body.title, body.content, body.shortcut, body.sort_order, fields)) {
    return Refuse(w, 400, T("handlers.err_content_required"));
  }

  const std::shared_ptr<Database> db = GetDB();
  if (!db) return Refuse(w, 500, T("handlers.err_save_failed"));
  const std::string who = "user=" + std::to_string(user.ID);

  if (body.id <= 0) {
    Result<int64_t> count = CountCannedReplies(*db, user.ID);
    if (!count.ok()) {
      log::Info("[canned] count " + who + ": " + count.error().message);
      return Refuse(w, 500, T("handlers.err_save_failed"));
    }
    if (*count >= kCannedRepliesPerUser) return Refuse(w, 400, T("handlers.canned.limit"));
    Result<int64_t> id = InsertCannedReply(*db, user.ID, fields, ChatNow());
    if (!id.ok()) {
      log::Info("[canned] insert " + who + ": " + id.error().message);
      return Refuse(w, 500, T("handlers.err_save_failed"));
    }
    return JSONPayload(w, true, {{"id", *id}});
  }

  Result<bool> found = UpdateCannedReply(*db, user.ID, body.id, fields, ChatNow());
  if (!found.ok()) {
    log::Info("[canned] update " + who + " id=" + std::to_string(body.id) + ": " + found.error().message);
    return Refuse(w, 400, T("handlers.err_save_failed"));
  }
  if (!*found) return Refuse(w, 400, T("handlers.err_save_failed"));
  JSONPayload(w, true, {{"id", body.id}});
}

void HandleAPIUserCannedDelete(http::Request& r, http::Response& w) {
  SessionUser user;
  if (!RequireLogin(w, r, user)) return;
  const int64_t id = ParseWholeInt(r.PathValue("id"));
  if (id <= 0) return Refuse(w, 400, "invalid");
  const std::shared_ptr<Database> db = GetDB();
  Status st = db ? DeleteCannedReply(*db, user.ID, id) : Status(Error{"no database"});
  if (!st.ok()) {
    log::Info("[canned] delete user=" + std::to_string(user.ID) + " id=" + std::to_string(id) + ": " +
              st.error().message);
    return Refuse(w, 500, T("handlers.err_delete_failed"));
  }
  JSONPayload(w, true, {{"id", id}});
}

Status RegisterCannedRoutes(http::Router& router) {
  return router.HandleAll({
      {"GET /user/canned", HandleUserCanned},
      {"GET /api/user/canned", HandleAPIUserCannedList},
      {"GET /api/agent/canned", HandleAPIAgentCanned},
      {"POST /api/user/canned", HandleAPIUserCannedSave, {.max_body_bytes = kCannedSaveBodyBytes}},
      {"POST /api/user/canned/{id}/delete", HandleAPIUserCannedDelete},
  });
}

}  // namespace quendal
