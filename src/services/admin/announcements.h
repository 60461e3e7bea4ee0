// Announcements (qd_announcements): the administrator's drafts and
// published items, the public list and detail, and the rules of a save.
// The top-bar read is ListAnnouncementsNav (services/pages/page_decorations.h).
//
// A body is stored cleaned by SanitizePublicPageHTML and cleaned again on
// every public read; a title is plain text. published_at records the first
// publication and never moves afterwards, so unpublishing and publishing
// again keeps an item's place in the public list.
//
// Validation refusals are errors with the fixed texts below, shown to the
// administrator as they are; other errors are the database's.
//
// Thread-safety: stateless; concurrent saves of one item both land, the
// last one wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"
#include "services/pages/page_decorations.h"

namespace quendal {

inline constexpr int64_t kAnnouncementDraft = 0;

inline constexpr std::size_t kAnnouncementTitleMaxRunes = 200;
inline constexpr std::size_t kAnnouncementBodyMaxBytes = 200000;
inline constexpr int64_t kAnnouncementPublicPageSizeMax = 100;
inline constexpr int64_t kAnnouncementPublicPageSizeDefault = 20;
inline constexpr int64_t kAnnouncementAdminPageSizeMax = 200;
inline constexpr int64_t kAnnouncementAdminPageSizeDefault = 100;

inline constexpr std::string_view kAnnounceErrTitleRequired = "标题不能为空";
inline constexpr std::string_view kAnnounceErrBodyTooLong = "正文过长";
inline constexpr std::string_view kAnnounceErrBodyRequired = "正文不能为空";
inline constexpr std::string_view kAnnounceErrInvalidID = "invalid id";
inline constexpr std::string_view kAnnounceErrNotFound = "not found";

struct AnnouncementAdminRow {
  int64_t id = 0;
  bool show_in_nav = false;
  std::string nav_text_color;
  int64_t sort_order = 0;
  int64_t status = 0;
  std::string title;
  std::string body;
  int64_t published_at = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t created_by = 0;
};

struct AnnouncementDetail {
  int64_t id = 0;
  std::string title;
  std::string body;  // cleaned HTML
  int64_t published_at = 0;
};

template <class T>
struct AnnouncementListing {
  std::vector<T> items;
  int64_t total = 0;
};

// `value` trimmed and lower-cased when it is "#" and three or six hex
// digits, else "".
std::string NormalizeNavTextColor(std::string_view value);

// Trimmed, tags removed, character references decoded, trimmed again, cut
// to kAnnouncementTitleMaxRunes.
std::string SanitizeAnnouncementTitle(std::string_view title);

// "2006-01-02 15:04" in the server's zone; "—" for 0 or less.
std::string FormatAnnounceTime(int64_t unix_seconds);

// Published items, newest publication first, page `page` (1 for 0 or less)
// of `size` (kAnnouncementPublicPageSizeDefault outside 1..Max); total is
// the count of published items.
Result<AnnouncementListing<AnnouncementSummary>> ListAnnouncementsPublic(Database& db, int64_t page, int64_t size);

// The published item, cleaned; none when it is missing or a draft.
// kAnnounceErrInvalidID for an id of 0 or less.
Result<std::optional<AnnouncementDetail>> GetAnnouncementPublic(Database& db, int64_t id);

// Every item, highest id first (size kAnnouncementAdminPageSizeDefault
// outside 1..Max).
Result<AnnouncementListing<AnnouncementAdminRow>> ListAnnouncementsAdmin(Database& db, int64_t page, int64_t size);

// The item of any status; none when missing. kAnnounceErrInvalidID for an id
// of 0 or less.
Result<std::optional<AnnouncementAdminRow>> GetAnnouncementAdmin(Database& db, int64_t id);

struct AnnouncementInput {
  int64_t id = 0;  // 0 or less: a new item
  int64_t created_by = 0;
  bool show_in_nav = false;
  std::string nav_text_color = {};
  int64_t sort_order = 0;
  int64_t status = 0;  // kAnnouncementPublished when 1, else a draft
  std::string title = {};
  std::string body = {};
};

// Validates (title, body size, visible body text) and stores; the item's
// id. Nothing is written on a refusal. kAnnounceErrNotFound for an id that
// names no item.
Result<int64_t> SaveAnnouncementAdmin(Database& db, const AnnouncementInput& input, int64_t now);

// Deletes the item (a missing one is no error). kAnnounceErrInvalidID for
// an id of 0 or less.
Status DeleteAnnouncementAdmin(Database& db, int64_t id);

}  // namespace quendal
