/*
 * Stores announcements and reads them back for the public pages and the administrator's console.
 * Input is normalised before it is written: titles become plain text, bodies pass the page HTML
 * sanitiser, and colours are reduced to one form or to nothing. Public reads select published rows
 * only, whereas the administrator's reads include drafts. An update first loads the existing row
 * through the administrator's read, because the publication time depends on what is stored.
 */
#include "services/admin/announcements.h"

#include <re2/re2.h>

#include <cstdlib>

#include "infra/db/row_reader.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "platform/text/utf8_encode.h"
#include "services/common/utf8_runes.h"
#include "services/pages/public_html.h"
#include "services/pages/template_functions.h"

namespace quendal {
namespace {

// Needs at least one character between the brackets: "<b>" matches, "<>" and an unclosed "<b" do
// not. The static is compiled once, on first use.
const RE2& AnyTag() {
  static const RE2 re("<[^>]+>");
  return re;
}
const RE2& ColorPattern() {
  static const RE2 re("(?i)^#([0-9a-f]{3}|[0-9a-f]{6})$");
  return re;
}

// Callers append their own clause directly, so that clause must begin with a space. AdminRowFrom
// reads these columns by name, so a column added there has to be added here too.
constexpr std::string_view kAdminColumns =
    "SELECT id, show_in_nav, nav_text_color, sort_order, status, title, body, published_at, created_at, updated_at,"
    " created_by FROM qd_announcements";

// The named references an administrator types into a title; numeric ones
// are decoded in full.
struct NamedEntity {
  std::string_view name;
  char32_t rune;
};
// Names are compared exactly, including case: "&AMP;" is left as typed.
constexpr NamedEntity kNamedEntities[] = {{"amp", U'&'},   {"lt", U'<'},     {"gt", U'>'},    {"quot", U'"'},
                                          {"apos", U'\''}, {"nbsp", U'\u00a0'}, {"copy", U'\u00a9'},
                                          {"reg", U'\u00ae'}, {"hellip", U'\u2026'}, {"mdash", U'\u2014'},
                                          {"ndash", U'\u2013'}};

// Makes a single pass and does not rescan its output, so "&amp;lt;" becomes "&lt;" and not "<". A
// reference it cannot decode is copied unchanged.
std::string DecodeCharacterReferences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      const std::size_t semi = s.find(';', i + 1);
      // Allows at most nine characters between "&" and ";". The longest ordinary numeric forms,
      // such as "#x10FFFF", need eight; a distant semicolon is not taken as the end of a
      // reference.
      if (semi != std::string_view::npos && semi - i <= 10) {
        const std::string_view name = s.substr(i + 1, semi - i - 1);
        char32_t rune = 0;
        if (name.size() > 1 && name[0] == '#') {
          const bool hex = name[1] == 'x' || name[1] == 'X';
          const std::string digits(name.substr(hex ? 2 : 1));
          char* end = nullptr;
          // For "&#x;" there are no digits, so end stays null and the next test rejects it. For
          // "&#12a;" end stops at the "a", which rejects it as well.
          const unsigned long v = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
          // Zero, surrogates and values above 0x10FFFF are not characters that UTF-8 can carry in
          // text, so they stay undecoded.
          if (end != nullptr && *end == '\0' && v > 0 && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
            rune = static_cast<char32_t>(v);
          }
        } else {
          for (const NamedEntity& e : kNamedEntities) {
            if (e.name == name) rune = e.rune;
          }
        }
        // Zero marks "not decoded": only the "&" is then copied below, and scanning resumes at the
        // next byte.
        if (rune != 0) {
          text::AppendUtf8(out, rune);
          i = semi + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

AnnouncementAdminRow AdminRowFrom(const DbRow& row) {
  AnnouncementAdminRow a;
  a.id = RowInt(row, "id");
  a.show_in_nav = RowBool(row, "show_in_nav");
  // Colours are normalised on reading as well as on saving, so a malformed stored value comes out
  // empty.
  a.nav_text_color = NormalizeNavTextColor(RowText(row, "nav_text_color"));
  a.sort_order = RowInt(row, "sort_order");
  a.status = RowInt(row, "status");
  a.title = std::string(text::TrimSpace(RowText(row, "title")));
  a.body = RowText(row, "body");
  a.published_at = RowInt(row, "published_at");
  a.created_at = RowInt(row, "created_at");
  a.updated_at = RowInt(row, "updated_at");
  a.created_by = RowInt(row, "created_by");
  return a;
}

// Pages count from 1: page 3 of size 20 skips 40 rows, and page 0 or below reads as the first.
// Callers bring size into range beforehand.
int64_t Offset(int64_t page, int64_t size) { return page <= 0 ? 0 : (page - 1) * size; }

}  // namespace

// " #FfF " gives "#fff"; "#12345" has neither three nor six digits and gives an empty string.
std::string NormalizeNavTextColor(std::string_view value) {
  const std::string v(text::TrimSpace(value));
  return RE2::FullMatch(v, ColorPattern()) ? text::AsciiLower(v) : std::string();
}

std::string SanitizeAnnouncementTitle(std::string_view title) {
  std::string t(text::TrimSpace(title));
  // Tags go before references are decoded, so a typed "&lt;b&gt;" survives as the literal text
  // "<b>". The result is therefore plain text, not HTML, and may contain angle brackets. Removing
  // tags can expose spaces at the ends, hence the second trim. An overlong title is cut, not
  // refused.
  RE2::GlobalReplace(&t, AnyTag(), "");
  t = DecodeCharacterReferences(t);
  return std::string(text::RunePrefix(text::TrimSpace(t), kAnnouncementTitleMaxRunes));
}

std::string FormatAnnounceTime(int64_t unix_seconds) {
  return unix_seconds <= 0 ? std::string("—") : FormatUnixMinute(unix_seconds);
}

Result<AnnouncementListing<AnnouncementSummary>> ListAnnouncementsPublic(Database& db, int64_t page, int64_t size) {
  // An out-of-range size becomes the default; it is not clamped to the nearest limit.
  if (size < 1 || size > kAnnouncementPublicPageSizeMax) size = kAnnouncementPublicPageSizeDefault;
  Result<std::optional<DbValue>> total =
      db.GetOnePrepared("SELECT COUNT(*) FROM qd_announcements WHERE status = ?", {kAnnouncementPublished});
  if (!total.ok()) return total.error();
  // The id breaks ties between equal publication times, so rows keep a fixed order from page to
  // page.
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      "SELECT id, title, published_at, show_in_nav, sort_order, nav_text_color FROM qd_announcements"
      " WHERE status = ? ORDER BY published_at DESC, id DESC LIMIT ? OFFSET ?",
      {kAnnouncementPublished, size, Offset(page, size)});
  if (!rows.ok()) return rows.error();
  AnnouncementListing<AnnouncementSummary> out;
  out.total = ValueInt(*total);
  for (const DbRow& row : *rows) {
    AnnouncementSummary a;
    a.id = RowInt(row, "id");
    a.title = std::string(text::TrimSpace(RowText(row, "title")));
    a.published_at = RowInt(row, "published_at");
    a.show_in_nav = RowBool(row, "show_in_nav");
    a.sort_order = RowInt(row, "sort_order");
    a.nav_text_color = NormalizeNavTextColor(RowText(row, "nav_text_color"));
    out.items.push_back(std::move(a));
  }
  return out;
}

Result<std::optional<AnnouncementDetail>> GetAnnouncementPublic(Database& db, int64_t id) {
  if (id <= 0) return Error{std::string(kAnnounceErrInvalidID)};
  Result<std::optional<DbRow>> row = db.GetRowPrepared(
      "SELECT id, title, body, published_at FROM qd_announcements WHERE id = ? AND status = ?",
      {id, kAnnouncementPublished});
  if (!row.ok()) return row.error();
  // A draft and an unknown id look the same to the caller: success with no value. Errors are left
  // for an invalid id or a failed query.
  if (!row->has_value()) return std::optional<AnnouncementDetail>();
  const DbRow& r = **row;
  // The body is sanitised again here, so a row written by some other route than the save is
  // filtered too.
  return std::optional<AnnouncementDetail>(AnnouncementDetail{
      .id = RowInt(r, "id"),
      .title = std::string(text::TrimSpace(RowText(r, "title"))),
      .body = SanitizePublicPageHTML(RowText(r, "body")),
      .published_at = RowInt(r, "published_at"),
  });
}

Result<AnnouncementListing<AnnouncementAdminRow>> ListAnnouncementsAdmin(Database& db, int64_t page, int64_t size) {
  if (size < 1 || size > kAnnouncementAdminPageSizeMax) size = kAnnouncementAdminPageSizeDefault;
  Result<std::optional<DbValue>> total = db.GetOnePrepared("SELECT COUNT(*) FROM qd_announcements");
  if (!total.ok()) return total.error();
  Result<std::vector<DbRow>> rows =
      db.GetAllPrepared(std::string(kAdminColumns) + " ORDER BY id DESC LIMIT ? OFFSET ?", {size, Offset(page, size)});
  if (!rows.ok()) return rows.error();
  AnnouncementListing<AnnouncementAdminRow> out;
  out.total = ValueInt(*total);
  for (const DbRow& row : *rows) out.items.push_back(AdminRowFrom(row));
  return out;
}

Result<std::optional<AnnouncementAdminRow>> GetAnnouncementAdmin(Database& db, int64_t id) {
  if (id <= 0) return Error{std::string(kAnnounceErrInvalidID)};
  Result<std::optional<DbRow>> row = db.GetRowPrepared(std::string(kAdminColumns) + " WHERE id = ?", {id});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return std::optional<AnnouncementAdminRow>();
  return std::optional<AnnouncementAdminRow>(AdminRowFrom(**row));
}

Result<int64_t> SaveAnnouncementAdmin(Database& db, const AnnouncementInput& input, int64_t now) {
  const std::string title = SanitizeAnnouncementTitle(input.title);
  if (title.empty()) return Error{std::string(kAnnounceErrTitleRequired)};
  const std::string body = SanitizePublicPageHTML(input.body);
  // The limit is in bytes and applies to the sanitised body, which is what gets stored.
  if (body.size() > kAnnouncementBodyMaxBytes) return Error{std::string(kAnnounceErrBodyTooLong)};
  // Tags are blanked in a copy only, to find out whether any text remains: "<p><br></p>" counts as
  // empty and is refused.
  std::string visible = body;
  RE2::GlobalReplace(&visible, AnyTag(), " ");
  if (text::IsBlank(visible)) return Error{std::string(kAnnounceErrBodyRequired)};
  const std::string color = NormalizeNavTextColor(input.nav_text_color);
  const int64_t status = input.status == kAnnouncementPublished ? kAnnouncementPublished : kAnnouncementDraft;
  const int64_t nav = input.show_in_nav ? 1 : 0;

  if (input.id <= 0) {
    // A new draft gets a publication time of 0, which marks it as not yet published.
    return db.InsertPrepared(
        "INSERT INTO qd_announcements (show_in_nav, nav_text_color, sort_order, status, title, body, published_at,"
        " created_at, updated_at, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {nav, color, input.sort_order, status, title, body, status == kAnnouncementPublished ? now : 0, now, now,
         input.created_by});
  }
  Result<std::optional<AnnouncementAdminRow>> existing = GetAnnouncementAdmin(db, input.id);
  if (!existing.ok()) return existing.error();
  if (!existing->has_value()) return Error{std::string(kAnnounceErrNotFound)};
  // The first publication time is kept: an announcement published at 1000, withdrawn to draft and
  // published again at 2000 still carries 1000. Only a row that never had one takes the current
  // time.
  int64_t published_at = (*existing)->published_at;
  if (status == kAnnouncementPublished && published_at <= 0) published_at = now;
  Result<int64_t> updated = db.UpdatePrepared(
      "UPDATE qd_announcements SET show_in_nav = ?, nav_text_color = ?, sort_order = ?, status = ?, title = ?,"
      " body = ?, published_at = ?, updated_at = ? WHERE id = ?",
      {nav, color, input.sort_order, status, title, body, published_at, now, input.id});
  if (!updated.ok()) return updated.error();
  // The update leaves created_at and created_by alone, and the caller gets an id back just as
  // after an insert.
  return input.id;
}

Status DeleteAnnouncementAdmin(Database& db, int64_t id) {
  if (id <= 0) return Error{std::string(kAnnounceErrInvalidID)};
  // The number of deleted rows is not examined, so deleting an id that has no row also succeeds.
  Result<int64_t> deleted = db.DeletePrepared("DELETE FROM qd_announcements WHERE id = ?", {id});
  if (!deleted.ok()) return deleted.error();
  return Status::Ok();
}

}  // namespace quendal
