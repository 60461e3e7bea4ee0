/*
 * Records a stored upload in the database, or deletes its file when the upload is refused; both
 * work from the AttachmentMeta.
 */
#include "services/chat/chat_attachment_rows.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infra/db/database.h"

namespace quendal {

Result<int64_t> InsertAttachmentRow(Database& db, const AttachmentRow& row, const AttachmentMeta& meta,
                                    int64_t now) {
  // Values bind to the placeholders by position, so their order must follow the column list.
  return db.InsertPrepared(
      "INSERT INTO qd_attachments (user_id, site_id, session_id, uploader_type, uploader_id, msg_type,"
      " storage_key, file_name, mime, size_bytes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {row.user_id, row.site_id, row.session_id, int64_t{row.uploader_type}, row.uploader_id, row.msg_type,
       meta.storage_key, meta.name, meta.mime, meta.size, now});
}

Status RemoveStoredUpload(const AttachmentMeta& meta) {
  // An empty or unacceptable key is returned as an error here, before unlink is reached.
  Result<std::string> path = SafeUploadFSPath(meta.storage_key);
  if (!path.ok()) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return Error{"remove " + meta.storage_key + ": " + std::strerror(errno)};
  }
  return Status::Ok();
}

}  // namespace quendal
