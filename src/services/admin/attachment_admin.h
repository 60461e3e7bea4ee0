// Administration of stored chat attachments (qd_attachments rows and their
// files under the uploads root): the figures, the searchable list, removal
// by id and by age, and the retention run of the background worker.
//
// Removing one attachment rewrites the chat messages that carry its storage
// key into kAttachmentRemovedNotice first, then deletes the file, then the
// row. A failed rewrite stops there, so no message ever points at a file
// that is gone; a failed row delete leaves the row for a later removal
// (the file's absence is then ignored).
//
// Removals by id and by age are mutually exclusive across the process: each
// takes the purge lock by trying and fails at once with
// kErrAttachmentPurgeBusy when another holds it. The figures and the list
// read without it.
//
// LIKE patterns carry their escape character as a bound value, so the
// server's NO_BACKSLASH_ESCAPES mode cannot change what they match.
//
// Thread-safety: safe from any thread; no lock is held during anything but
// a removal run.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

inline constexpr std::string_view kErrAttachmentPurgeBusy = "attachment purge busy";
// What replaces a removed attachment in the chat.
inline constexpr std::string_view kAttachmentRemovedNotice = "附件已过期，文件已删除";

inline constexpr int64_t kAttachmentPageSize = 20;
inline constexpr std::size_t kAttachmentSearchMaxRunes = 80;
inline constexpr std::size_t kAttachmentDeleteMaxIDs = 50;
inline constexpr int64_t kAttachmentPurgeBatchRows = 100;
inline constexpr int kAttachmentPurgeMaxBatches = 20;
// Retention settings above this many days count as this many.
inline constexpr int64_t kAttachmentRetentionMaxDays = 3650;
inline constexpr int64_t kSecondsPerDay = 86400;

struct AttachmentStats {
  int64_t total_count = 0;
  int64_t total_bytes = 0;
  int64_t image_count = 0;
  int64_t image_bytes = 0;
  int64_t file_count = 0;
  int64_t file_bytes = 0;
  int64_t today_count = 0;
};

// "1023 B", "1.5 KB", "1.0 MB" ... up to TB; a negative count reads as 0.
std::string FormatByteSize(int64_t bytes);

// The text made literal inside a LIKE pattern whose escape character is a
// backslash: backslashes doubled, then "%" and "_" escaped.
std::string EscapeLike(std::string_view text);

// Counts and byte sums of all attachments, of images and of files, and the
// number created at or after `today_start`.
Result<AttachmentStats> LoadAttachmentStats(Database& db, int64_t today_start);

// The kind filter: "image" or "file" (trimmed, any case), else "".
std::string NormalizeAttachmentKind(std::string_view kind);

struct AttachmentPage {
  nlohmann::json rows = nlohmann::json::array();  // id, user_id, site_id, session_id, uploader_type,
                                                  // uploader_id, msg_type, storage_key, file_name, mime,
                                                  // size_bytes, created_at, site_name, username, size_label
  int64_t total = 0;
  int64_t page = 1;         // clamped to 1..total_pages
  int64_t total_pages = 1;  // at least 1
};

// One page (kAttachmentPageSize rows, the highest id first) of the
// attachments of `kind` (NormalizeAttachmentKind) whose file name contains
// the trimmed `search` cut to kAttachmentSearchMaxRunes. Rows whose site or
// user is gone are listed with empty names.
Result<AttachmentPage> ListAttachments(Database& db, std::string_view kind, std::string_view search, int64_t page);

// Removes the attachments of the distinct positive ids, in their order, at
// most kAttachmentDeleteMaxIDs (later ones are ignored); the number removed.
// No id: 0 without taking the lock.
Result<int64_t> DeleteAttachmentsByIDs(Database& db, const std::vector<int64_t>& ids);

// Removes attachments created before `cutoff` (rows with created_at 0 are
// kept), lowest id first, in at most kAttachmentPurgeMaxBatches batches of
// kAttachmentPurgeBatchRows; the number removed. A cut-off of 0 or less: 0
// without taking the lock. On an error the count removed so far is lost
// with it; the log of the caller names the error.
Result<int64_t> PurgeAttachmentsBefore(Database& db, int64_t cutoff);

// visitor.attachment_retention_days of the live configuration, 0 to
// kAttachmentRetentionMaxDays (0 without one).
int64_t AttachmentRetentionDays();

// Stores the retention setting clamped to 0..kAttachmentRetentionMaxDays
// through the configuration's atomic save.
Status SaveAttachmentRetentionDays(int64_t days);

// "/admin/attachments" with the query keys page (above 1), q and type (when
// not empty), in that order.
std::string AttachmentPageURL(std::string_view kind, std::string_view search, int64_t page);

// The retention worker's run: with a retention of at least one day and a
// database, purges what is older than `now` minus that many days. Errors
// (a busy lock included) are logged as "attachment retention: <error>", a
// purge that removed files with app.debug on as well.
void RunAttachmentRetention(Database& db, int64_t now);

}  // namespace quendal
