/*
 * Cleans, lists, saves and deletes a user's canned replies in one table. CleanCannedReply has to
 * run before a save, because insert and update write the fields exactly as given. SaveCannedReply
 * chooses between the two by the id and hides statement errors behind one translation key, while
 * the other functions return them as they are. Ownership is kept by the SQL itself: each statement
 * carries the user_id.
 */
#include "services/answers/canned_replies.h"

#include <utility>

#include "services/chat/chat_types.h"
#include "services/common/plaintext.h"
#include "services/common/text_snippet.h"
#include "infra/db/row_reader.h"
#include "platform/log.h"

namespace quendal {

bool CleanCannedReply(std::string_view title, std::string_view content, std::string_view shortcut,
                      int64_t sort_order, CannedReplyFields& out) {
  PlainTextInput body = ParsePlainTextInput(content);
  // A refusal returns before `out` is touched, so the caller's fields keep their old values.
  if (!body.code.empty() || body.clean.empty()) return false;
  out.content = std::move(body.clean);
  out.title = SanitizePlainText(title);
  // Needs out.content to be set already. Without a title, a content of 30 characters gives its
  // first 24 and "…".
  if (out.title.empty()) out.title = TruncateSnippet(out.content, kCannedTitleFromContentChars);
  out.shortcut = TruncateSnippet(SanitizePlainText(shortcut), kCannedShortcutChars);
  out.sort_order = sort_order;
  return true;
}

Result<std::vector<CannedReply>> ListCannedReplies(Database& db, int64_t user_id) {
  // The limit is a compile-time number, so joining it into the text brings no input into the SQL;
  // the user id stays a bound parameter.
  auto rows = db.GetAllPrepared(
      "SELECT id, title, content, shortcut, sort_order, updated_at FROM qd_canned_replies"
      " WHERE user_id = ? ORDER BY sort_order ASC, id ASC LIMIT " +
          std::to_string(kCannedRepliesPerUser),
      {user_id});
  if (!rows.ok()) return rows.error();
  std::vector<CannedReply> out;
  out.reserve(rows->size());
  for (const DbRow& row : *rows) {
    // The values are matched by position to the members of CannedReply; reordering that struct
    // means reordering this list.
    out.push_back({RowInt(row, "id"), RowText(row, "title"), RowText(row, "content"), RowText(row, "shortcut"),
                   RowInt(row, "sort_order"), RowInt(row, "updated_at")});
  }
  return out;
}

Result<int64_t> CountCannedReplies(Database& db, int64_t user_id) {
  auto n = db.GetOnePrepared("SELECT COUNT(*) FROM qd_canned_replies WHERE user_id = ?", {user_id});
  if (!n.ok()) return n.error();
  return ValueInt(*n);
}

Result<int64_t> InsertCannedReply(Database& db, int64_t user_id, const CannedReplyFields& fields, int64_t now) {
  return db.InsertPrepared(
      "INSERT INTO qd_canned_replies (user_id, title, content, shortcut, sort_order, created_at, updated_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)",
      {user_id, fields.title, fields.content, fields.shortcut, fields.sort_order, now, now});
}

Result<bool> UpdateCannedReply(Database& db, int64_t user_id, int64_t id, const CannedReplyFields& fields,
                               int64_t now) {
  // With both id and user_id in the condition, another user's reply gives zero changed rows, just
  // like a missing one.
  auto changed = db.UpdatePrepared(
      "UPDATE qd_canned_replies SET title = ?, content = ?, shortcut = ?, sort_order = ?, updated_at = ?"
      " WHERE id = ? AND user_id = ?",
      {fields.title, fields.content, fields.shortcut, fields.sort_order, now, id, user_id});
  if (!changed.ok()) return changed.error();
  if (*changed > 0) return true;
  // No row changed: either the reply is not the user's, or it already held
  // every value written (a repeated save within the same second).
  auto found = db.GetOnePrepared("SELECT id FROM qd_canned_replies WHERE id = ? AND user_id = ?", {id, user_id});
  if (!found.ok()) return found.error();
  // A row found means the save was a repeat and counts as success; no row means the reply is not
  // there for this user.
  return found->has_value();
}

Result<int64_t> SaveCannedReply(Database& db, int64_t user_id, int64_t id, const CannedReplyFields& fields,
                                int64_t now) {
  // Logs the real error and gives the caller only the general key. For an update of reply 7 by
  // user 5 the line starts "[canned] update user=5 id=7: ".
  auto failed = [&](std::string_view step, const Error& error, const std::string& which = "") -> Error {
    log::Info("[canned] " + std::string(step) + " user=" + std::to_string(user_id) + which + ": " + error.message);
    return Error{std::string(kCannedErrSaveFailed)};
  };
  if (id <= 0) {
    Result<int64_t> count = CountCannedReplies(db, user_id);
    if (!count.ok()) return failed("count", count.error());
    // With 199 replies the insert goes ahead and makes 200; with 200 it is refused. Rewrites skip
    // this check, so a user at the limit can still edit.
    if (*count >= kCannedRepliesPerUser) return Error{std::string(kCannedErrLimit)};
    Result<int64_t> inserted = InsertCannedReply(db, user_id, fields, now);
    if (!inserted.ok()) return failed("insert", inserted.error());
    return *inserted;
  }
  Result<bool> found = UpdateCannedReply(db, user_id, id, fields, now);
  if (!found.ok()) return failed("update", found.error(), " id=" + std::to_string(id));
  if (!*found) return Error{std::string(kCannedErrNotFound)};
  return id;
}

Status DeleteCannedReply(Database& db, int64_t user_id, int64_t id) {
  // The number of deleted rows is not looked at, so deleting the same reply twice succeeds both
  // times.
  auto deleted = db.DeletePrepared("DELETE FROM qd_canned_replies WHERE id = ? AND user_id = ?", {id, user_id});
  if (!deleted.ok()) return deleted.error();
  return Status::Ok();
}

}  // namespace quendal
