// The records of stored chat attachments (qd_attachments): one row per file
// an upload stored and accepted.
#pragma once

#include <cstdint>
#include <string>

#include "infra/db/database.h"
#include "platform/result.h"
#include "services/chat/chat_attachment.h"

namespace quendal {

inline constexpr int UploaderVisitor = 1;
inline constexpr int UploaderAgent = 2;

struct AttachmentRow {
  int64_t user_id = 0;     // the uploading user, or the site's owner for a visitor upload
  int64_t site_id = 0;     // 0 for an agent upload without a session
  int64_t session_id = 0;  // 0 for an agent upload without a session
  int uploader_type = 0;   // UploaderVisitor or UploaderAgent
  int64_t uploader_id = 0; // the visitor's or the user's id
  std::string msg_type;    // "image" or "file"
};

// Inserts the row of `meta` (storage key, name, type and size from it;
// created_at `now`). Gives the new id.
Result<int64_t> InsertAttachmentRow(Database& db, const AttachmentRow& row, const AttachmentMeta& meta,
                                    int64_t now);

// Removes the stored file of `meta` (an upload that was refused after it was
// written). A file already gone counts as removed.
Status RemoveStoredUpload(const AttachmentMeta& meta);

}  // namespace quendal
