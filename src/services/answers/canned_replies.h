// Canned replies: each user's personal list of ready-made answers
// (qd_canned_replies), shared by all of the user's sites and inserted into
// the reply box by the agent console.
//
// Every operation works on the replies of one user: a reply id of another
// user is never read, changed or deleted.
//
// Thread-safety: stateless. Errors: a failed statement is returned, distinct
// from an empty list or a missing reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

// Replies one user may keep, and rows one list gives.
inline constexpr int64_t kCannedRepliesPerUser = 200;
// Characters of the content that make the title of a reply saved without one.
inline constexpr int kCannedTitleFromContentChars = 24;
// Characters a shortcut keeps (then "…" when it had more).
inline constexpr int kCannedShortcutChars = 32;

// One stored reply.
struct CannedReply {
  int64_t id = 0;
  std::string title;
  std::string content;
  std::string shortcut;
  int64_t sort_order = 0;
  int64_t updated_at = 0;  // Unix seconds
};

// What a save writes.
struct CannedReplyFields {
  std::string title;
  std::string content;
  std::string shortcut;
  int64_t sort_order = 0;
};

// The fields a save stores from what the user typed, or false when nothing
// is left of the content once markup is removed (ParsePlainTextInput). The
// title and the shortcut lose their markup (SanitizePlainText); an empty
// title becomes the content's first kCannedTitleFromContentChars
// characters, a longer shortcut its first kCannedShortcutChars; both cuts
// add "…" (TruncateSnippet).
bool CleanCannedReply(std::string_view title, std::string_view content, std::string_view shortcut,
                      int64_t sort_order, CannedReplyFields& out);

// The user's replies by sort_order, then id, both ascending; at most
// kCannedRepliesPerUser.
Result<std::vector<CannedReply>> ListCannedReplies(Database& db, int64_t user_id);

// How many replies the user keeps.
Result<int64_t> CountCannedReplies(Database& db, int64_t user_id);

// Stores a new reply of the user with created_at = updated_at = now; gives
// its id. The limit of kCannedRepliesPerUser is SaveCannedReply's check.
Result<int64_t> InsertCannedReply(Database& db, int64_t user_id, const CannedReplyFields& fields, int64_t now);

// Rewrites the user's reply `id` with updated_at = now. Gives true when the
// user has that reply (also when the values it already held were written
// again, which MySQL does not count as a change), false when the id is
// missing or another user's; nothing is changed then.
Result<bool> UpdateCannedReply(Database& db, int64_t user_id, int64_t id, const CannedReplyFields& fields,
                               int64_t now);

// Refusals of SaveCannedReply; the limit and the failure are translation
// keys of the texts the user sees.
inline constexpr std::string_view kCannedErrLimit = "handlers.canned.limit";
inline constexpr std::string_view kCannedErrNotFound = "canned reply not found";
inline constexpr std::string_view kCannedErrSaveFailed = "handlers.err_save_failed";

// Saves a reply of the user: a new one when `id` is not positive (refused
// with kCannedErrLimit once the user keeps kCannedRepliesPerUser), else a
// rewrite of the user's reply `id` (kCannedErrNotFound when the user has no
// such reply). A failed statement is logged as "[canned] <step> user=<id>:
// <error>" and refused with kCannedErrSaveFailed. Gives the reply's id.
Result<int64_t> SaveCannedReply(Database& db, int64_t user_id, int64_t id, const CannedReplyFields& fields,
                                int64_t now);

// Deletes the user's reply `id`; succeeds, deleting nothing, when the user
// has no such reply.
Status DeleteCannedReply(Database& db, int64_t user_id, int64_t id);

}  // namespace quendal
