// Attachment administration against a real database and real files under
// the uploads root of the test's working directory: what a removal rewrites
// and deletes (and what it leaves when the rewrite fails), the LIKE escaping
// under NO_BACKSLASH_ESCAPES, the caps of a deletion and a purge, the purge
// lock, the list's paging and filters, and the retention run.
#include "services/admin/attachment_admin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "services/admin/attachment_admin_testing.h"
#include "services/chat/chat_attachment.h"
#include "services/chat_test_env.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

// Each test creates attachment rows, often with a message that refers to them and sometimes with a
// real file, runs a removal, listing or purge, and then checks messages, files and rows
// separately. A removal works in a fixed order: rewrite the messages, delete the file, delete the
// row. FailOnDatabase interrupts that order at a chosen statement to show what is left and that a
// second attempt can finish. Removals by id and by age share one lock, and the retention run
// applies the purge with the configured number of days. Times are given relative to kNow.
constexpr int64_t kNow = 1750000000;

// Forwards to a real database but fails every statement that contains
// `fail_on`.
class FailOnDatabase : public Database {
 public:
  // The inner database is held by reference and must outlive this object.
  FailOnDatabase(Database& inner, std::string fail_on) : inner_(inner), fail_on_(std::move(fail_on)) {}
  // The inner database belongs to the fixture, which goes on using it, so closing the wrapper
  // leaves it open.
  Status Close() override { return Status::Ok(); }
  Result<int64_t> DeletePrepared(std::string_view sql, const DbArgs& a) override {
    // The check comes before forwarding, so a statement chosen to fail never reaches the real
    // database and cannot have half an effect.
    if (Hit(sql)) return Fail();
    return inner_.DeletePrepared(sql, a);
  }
  Result<std::vector<DbRow>> GetAllPrepared(std::string_view sql, const DbArgs& a) override {
    if (Hit(sql)) return Fail();
    return inner_.GetAllPrepared(sql, a);
  }
  // No pool is handed out, so no statement can reach the real database through it and miss the
  // check in Hit.
  std::shared_ptr<DbPool> Pool() override { return nullptr; }
  Result<std::optional<DbValue>> GetOnePrepared(std::string_view sql, const DbArgs& a) override {
    if (Hit(sql)) return Fail();
    return inner_.GetOnePrepared(sql, a);
  }
  Result<std::optional<DbRow>> GetRowPrepared(std::string_view sql, const DbArgs& a) override {
    if (Hit(sql)) return Fail();
    return inner_.GetRowPrepared(sql, a);
  }
  Result<int64_t> InsertPrepared(std::string_view sql, const DbArgs& a) override {
    if (Hit(sql)) return Fail();
    return inner_.InsertPrepared(sql, a);
  }
  Result<int64_t> UpdatePrepared(std::string_view sql, const DbArgs& a) override {
    if (Hit(sql)) return Fail();
    return inner_.UpdatePrepared(sql, a);
  }

 private:
  // This is a plain, case-sensitive search, so fail_on has to match the spelling and spacing of
  // the SQL in the code under test. If that SQL is reworded, nothing fails any more and the test
  // loses its point. An empty fail_on would match every statement.
  bool Hit(std::string_view sql) const { return sql.find(fail_on_) != std::string_view::npos; }
  static Error Fail() { return Error{"injected failure"}; }
  Database& inner_;
  std::string fail_on_;
};

class AttachmentAdminTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // The rows below need a working database, and a skip or failure in the base set-up does not
    // end this function by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = AddUser("owner");
    site_ = AddSite(owner_, "k1");
    session_ = AddSession(site_, AddVisitor(site_, "v1"));
  }

  // An attachment row with its file on disk and a message that carries it.
  int64_t AddAttachment(const std::string& key, const std::string& name, int64_t created_at,
                        const std::string& kind = "file", int64_t size = 10, bool with_file = true) {
    // Tests about counts, ages or lists pass false and leave the disk alone; the message and the
    // row are added either way. The parent directories have to be made first, since opening a file
    // for writing does not create them.
    if (with_file) {
      Result<std::string> path = SafeUploadFSPath(key);
      EXPECT_TRUE(path.ok());
      fs::create_directories(fs::path(*path).parent_path());
      std::ofstream(*path) << "x";
    }
    // The message carries the key inside its JSON url, which is the text a removal searches for.
    // Key and name are pasted in without escaping, so a quote or backslash in either would break
    // the JSON.
    Insert("INSERT INTO qd_messages (session_id, sender_type, msg_type, content, created_at) VALUES (?, 1, ?, ?, 1)",
           {session_, kind, R"({"url":"/uploads/)" + key + R"(","name":")" + name + R"("})"});
    return Insert(
        "INSERT INTO qd_attachments (user_id, site_id, session_id, msg_type, storage_key, file_name, mime,"
        " size_bytes, created_at) VALUES (?, ?, ?, ?, ?, ?, 'text/plain', ?, ?)",
        {owner_, site_, session_, kind, key, name, size, created_at});
  }

  bool FileExists(const std::string& key) { return fs::exists(*SafeUploadFSPath(key)); }
  int64_t Rows(int64_t id) { return db_->Count("SELECT COUNT(*) FROM qd_attachments WHERE id = ?", {id}); }
  // The message types and texts of the session, in order.
  std::vector<std::string> Messages() {
    // Ordering by id makes an index into the result the order in which the messages were inserted.
    std::vector<std::string> out;
    auto rows = db().GetAllPrepared("SELECT msg_type, content FROM qd_messages WHERE session_id = ? ORDER BY id",
                                    {session_});
    EXPECT_TRUE(rows.ok());
    for (const DbRow& r : *rows) out.push_back(RowText(r, "msg_type") + ":" + RowText(r, "content"));
    return out;
  }
  // What a message looks like after its attachment is removed: the type changes to text as well,
  // so nothing tries to show it as a file or image.
  static std::string Removed() { return "text:" + std::string(kAttachmentRemovedNotice); }

  void SetRetention(int64_t days, bool debug = false) {
    // This writes the configuration directly and does not go through SaveAttachmentRetentionDays,
    // so the value is not clamped here.
    ASSERT_TRUE(UpdateAndSave([&](Config& c) {
                  c.visitor.attachment_retention_days = days;
                  c.app.debug = debug;
                  return Status::Ok();
                }).ok());
  }

  int64_t owner_ = 0, site_ = 0, session_ = 0;
};

TEST(AttachmentAdminTextTest, ByteSizesAndLikeEscapes) {
  // The unit changes at 1024: 1023 stays in bytes and 1536 becomes 1.5 KB. Negative sizes show as
  // 0 B. TB is the largest unit, so 2048 of them are not converted further.
  const std::vector<std::pair<int64_t, std::string>> sizes = {
      {-5, "0 B"}, {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"},
      {int64_t{1} << 40, "1.0 TB"}, {int64_t{2048} << 40, "2048.0 TB"}};
  for (const auto& [bytes, want] : sizes) EXPECT_EQ(FormatByteSize(bytes), want) << bytes;
  // The backslash has to be doubled as well; left alone, it would escape whatever character
  // follows it in the pattern.
  EXPECT_EQ(EscapeLike(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
  // Empty filters and page 1 are left out of the address, so the plain list has just one form.
  // Values are form-encoded: a space becomes + and & becomes %26.
  EXPECT_EQ(AttachmentPageURL("", "", 1), "/admin/attachments");
  EXPECT_EQ(AttachmentPageURL("image", "a b&c", 3), "/admin/attachments?page=3&q=a+b%26c&type=image");
}

TEST_F(AttachmentAdminTest, DeletingRewritesOnlyTheMessagesHoldingTheKeyLiterally) {
  // Keys with LIKE wildcards: "_" and "%" must match only themselves.
  const int64_t target = AddAttachment("2025/01/a_%.txt", "a.txt", kNow);
  AddAttachment("2025/01/abx.txt", "b.txt", kNow);  // would match "a_" taken as a wildcard
  Insert("INSERT INTO qd_messages (session_id, sender_type, msg_type, content, created_at) VALUES (?, 1, 'text', ?, 1)",
         {session_, "see 2025/01/a_%.txt"});  // a text message is never rewritten

  Result<int64_t> n = DeleteAttachmentsByIDs(db(), {target});
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, 1);
  const std::vector<std::string> msgs = Messages();
  // Two messages came from AddAttachment and one was inserted by hand. Only the first may change,
  // although the third contains the same key in its text.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], Removed());
  EXPECT_EQ(msgs[1].substr(0, 5), "file:") << "the other attachment's message is untouched";
  EXPECT_EQ(msgs[2], "text:see 2025/01/a_%.txt");
  EXPECT_FALSE(FileExists("2025/01/a_%.txt"));
  EXPECT_TRUE(FileExists("2025/01/abx.txt"));
  EXPECT_EQ(Rows(target), 0);
}

TEST_F(AttachmentAdminTest, EscapesHoldUnderNoBackslashEscapes) {
  DbConnectionScope one_connection;  // the session mode below applies to this thread's statements
  // In this mode a backslash is an ordinary character in SQL strings and no longer the default
  // LIKE escape, so a query that relied on that default would find the wrong rows. CONCAT keeps
  // the modes already set.
  ASSERT_TRUE(db().UpdatePrepared("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')").ok());
  AddAttachment("2025/02/x_1.txt", "100%_sure.txt", kNow);
  AddAttachment("2025/02/xy1.txt", "1000 sure.txt", kNow);

  // Taken as wildcards, 0%_s would match both names, since "1000 sure.txt" also has a 0 followed
  // later by some character and an s. A total of 1 shows that both signs were matched literally.
  Result<AttachmentPage> page = ListAttachments(db(), "", "0%_s", 1);
  ASSERT_TRUE(page.ok()) << page.error().message;
  ASSERT_EQ(page->total, 1);
  EXPECT_EQ(page->rows[0]["file_name"], "100%_sure.txt");

  const int64_t id = AddAttachment("2025/02/z_1.txt", "z.txt", kNow);
  AddAttachment("2025/02/zz1.txt", "zz.txt", kNow);
  ASSERT_TRUE(DeleteAttachmentsByIDs(db(), {id}).ok());
  const std::vector<std::string> msgs = Messages();
  // There are four messages by now. An unescaped underscore in z_1 would match zz1 too and give a
  // count of 2.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), Removed()), 1) << "only z_1's message";
}

TEST_F(AttachmentAdminTest, AFailedRewriteKeepsTheFileAndTheRow) {
  const int64_t id = AddAttachment("2025/03/keep.txt", "keep.txt", kNow);
  FailOnDatabase failing(db(), "UPDATE qd_messages");

  // The rewrite is the first step, so when it fails neither the file nor the row has been touched
  // and the removal can simply be repeated.
  Result<int64_t> n = DeleteAttachmentsByIDs(failing, {id});
  EXPECT_FALSE(n.ok());
  EXPECT_TRUE(FileExists("2025/03/keep.txt")) << "no message may point at a deleted file";
  EXPECT_EQ(Rows(id), 1);
  EXPECT_EQ(Messages()[0].substr(0, 5), "file:");

  // A failed row delete leaves the row; the next removal finishes it.
  FailOnDatabase row_fails(db(), "DELETE FROM qd_attachments");
  // Here the earlier steps go through and only the last one fails. The row that remains is what
  // lets a later removal find the attachment again.
  EXPECT_FALSE(DeleteAttachmentsByIDs(row_fails, {id}).ok());
  EXPECT_EQ(Rows(id), 1);
  Result<int64_t> again = DeleteAttachmentsByIDs(db(), {id});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 1) << "the file already gone is no failure";
  EXPECT_EQ(Rows(id), 0);
}

TEST_F(AttachmentAdminTest, DeletionTakesTheFirstFiftyDistinctIds) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 60; ++i) {
    ids.push_back(AddAttachment("2025/04/f" + std::to_string(i), "f", kNow, "file", 1, false));
  }
  // Invalid and repeated ids are dropped before the limit of fifty is applied. If they counted,
  // these leading entries would use up places and ids[49] would be left standing.
  std::vector<int64_t> asked = {0, -3, ids[0], ids[0]};  // junk and a repeat first
  asked.insert(asked.end(), ids.begin(), ids.end());
  asked.push_back(999999);  // no such row: simply absent

  Result<int64_t> n = DeleteAttachmentsByIDs(db(), asked);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 50);
  EXPECT_EQ(Rows(ids[49]), 0);
  EXPECT_EQ(Rows(ids[50]), 1);
  // An empty request is a success with 0 removed, not an error.
  EXPECT_EQ(*DeleteAttachmentsByIDs(db(), {}), 0);
}

TEST_F(AttachmentAdminTest, PurgeByAgeSparesUndatedRowsAndCapsOneRun) {
  const int64_t undated = AddAttachment("2025/05/undated", "u", 0, "file", 1, false);
  // This row is exactly as old as the cutoff passed below and has to survive, so the purge takes
  // only rows strictly older than it.
  const int64_t fresh = AddAttachment("2025/05/fresh", "f", kNow, "file", 1, false);
  std::string many = "INSERT INTO qd_attachments (session_id, storage_key, file_name, created_at) VALUES ";
  // The rows go in as one statement, with a comma before each group except the first. They have no
  // storage key, so there are no files to delete.
  for (int i = 0; i < 2005; ++i) many += std::string(i ? "," : "") + "(0, '', 'old', 5)";
  db_->Exec(many);
  Result<int64_t> first = PurgeAttachmentsBefore(db(), kNow);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // One run stops at batch size times number of batches. The second run finds 5 of the 2005 old
  // rows left, so the cap works out at 2000.
  EXPECT_EQ(*first, kAttachmentPurgeBatchRows * kAttachmentPurgeMaxBatches);
  Result<int64_t> second = PurgeAttachmentsBefore(db(), kNow);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 5);
  EXPECT_EQ(Rows(undated), 1);
  EXPECT_EQ(Rows(fresh), 1);
  // A cutoff of 0 removes nothing.
  EXPECT_EQ(*PurgeAttachmentsBefore(db(), 0), 0);
  // An undated row is still removable by id.
  EXPECT_EQ(*DeleteAttachmentsByIDs(db(), {undated}), 1);
}

TEST_F(AttachmentAdminTest, ASecondRemovalWhileOneRunsIsBusy) {
  const int64_t id = AddAttachment("2025/06/a", "a", 5, "file", 1, false);
  {
    // The lock is held until the end of this block, on the same thread that makes the calls. A
    // removal that waited for it would never return, so it has to answer busy at once.
    std::unique_lock<std::mutex> running = HoldAttachmentPurgeLockForTesting();
    Result<int64_t> by_id = DeleteAttachmentsByIDs(db(), {id});
    ASSERT_FALSE(by_id.ok());
    EXPECT_EQ(by_id.error().message, kErrAttachmentPurgeBusy);
    Result<int64_t> by_age = PurgeAttachmentsBefore(db(), kNow);
    ASSERT_FALSE(by_age.ok());
    EXPECT_EQ(by_age.error().message, kErrAttachmentPurgeBusy);
    EXPECT_EQ(*DeleteAttachmentsByIDs(db(), {}), 0) << "nothing to do takes no lock";
  }
  // The lock is released by now. Removing one row here also shows that the two refused calls had
  // left it in place.
  EXPECT_EQ(*DeleteAttachmentsByIDs(db(), {id}), 1);
}

TEST_F(AttachmentAdminTest, ListFiltersPagesAndKeepsRowsOfDeletedSites) {
  Result<AttachmentPage> empty = ListAttachments(db(), "", "", 1);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->total, 0);
  EXPECT_EQ(empty->page, 1);
  // An empty list still has one page, so the page number stays within range.
  EXPECT_EQ(empty->total_pages, 1);

  for (int i = 0; i < 25; ++i) AddAttachment("2025/07/i" + std::to_string(i), "pic.png", kNow, "image", 1536, false);
  // Neither user 987 nor site 654 exists. An inner join would hide this row, and then nobody could
  // find the attachment to remove it.
  const int64_t orphan = Insert(
      "INSERT INTO qd_attachments (user_id, site_id, session_id, msg_type, storage_key, file_name, created_at)"
      " VALUES (987, 654, 0, 'file', 'k', 'Report.PDF', 1)",
      {});

  struct Case {
    std::string kind, q;
    int64_t page;
    int64_t want_total, want_page, want_rows;
  };
  // The kind is trimmed and compared without regard to case, and an unknown one such as video is
  // ignored, which gives all 26 rows. A page holds 20 rows, so 25 images make two pages: page 9 is
  // moved back to page 2 with its 5 rows, and page -4 becomes page 1. The search ignores case too.
  const std::vector<Case> cases = {
      {"IMAGE", "", 1, 25, 1, 20},  {" image ", "", 9, 25, 2, 5},  {"video", "", 1, 26, 1, 20},
      {"file", "", 1, 1, 1, 1},     {"", "report.pdf", 1, 1, 1, 1},  {"", std::string(100, 'x'), 1, 0, 1, 0},
      {"", "", -4, 26, 1, 20},
  };
  for (const Case& c : cases) {
    Result<AttachmentPage> p = ListAttachments(db(), c.kind, c.q, c.page);
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(p->total, c.want_total) << c.kind << "/" << c.q;
    EXPECT_EQ(p->page, c.want_page) << c.kind << "/" << c.q;
    EXPECT_EQ(p->rows.size(), static_cast<std::size_t>(c.want_rows)) << c.kind << "/" << c.q;
  }
  // The search is cut to its first 80 characters.
  AddAttachment("2025/07/long", std::string(80, 'y') + ".txt", kNow, "file", 1, false);
  // The stored name has only 80 of the letters in a row, so the full 100 would match nothing.
  EXPECT_EQ(ListAttachments(db(), "", std::string(100, 'y'), 1)->total, 1);

  Result<AttachmentPage> first = ListAttachments(db(), "file", "Report", 1);
  ASSERT_TRUE(first.ok());
  const nlohmann::json& row = first->rows[0];
  EXPECT_EQ(row["id"], orphan);
  // The missing site and user show as empty strings, so the page needs no special case for null.
  EXPECT_EQ(row["site_name"], "");
  EXPECT_EQ(row["username"], "");
  EXPECT_EQ(ListAttachments(db(), "image", "", 1)->rows[0]["size_label"], "1.5 KB");
}

TEST_F(AttachmentAdminTest, StatsCountKindsAndToday) {
  AddAttachment("s/1", "a", kNow, "image", 100, false);
  AddAttachment("s/2", "b", kNow - 90000, "file", 50, false);
  AddAttachment("s/3", "c", kNow, "file", 25, false);
  // The second argument is the start of today. Two rows are dated kNow and count; the third is
  // 90000 seconds older and does not. It still counts in the totals: 100 + 50 + 25 = 175 bytes, 75
  // of them in files.
  Result<AttachmentStats> s = LoadAttachmentStats(db(), kNow - 10);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->total_count, 3);
  EXPECT_EQ(s->total_bytes, 175);
  EXPECT_EQ(s->image_count, 1);
  EXPECT_EQ(s->image_bytes, 100);
  EXPECT_EQ(s->file_count, 2);
  EXPECT_EQ(s->file_bytes, 75);
  EXPECT_EQ(s->today_count, 2);
}

TEST_F(AttachmentAdminTest, RetentionSettingIsClampedAndDrivesTheWorkerRun) {
  // Each pair is the value asked for and the value kept: 5000 days is cut to 3650, and -1 becomes
  // 0, which turns retention off.
  const std::vector<std::pair<int64_t, int64_t>> saves = {{5000, 3650}, {-1, 0}, {30, 30}};
  for (const auto& [asked, kept] : saves) {
    ASSERT_TRUE(SaveAttachmentRetentionDays(asked).ok());
    EXPECT_EQ(AttachmentRetentionDays(), kept) << asked;
    EXPECT_EQ(GetConfig()->visitor.attachment_retention_days, kept);
  }

  // The two rows lie one day on either side of the 30-day limit used below, so only the first may
  // go.
  const int64_t old = AddAttachment("r/old", "o", kNow - 31 * kSecondsPerDay, "file", 1, false);
  const int64_t recent = AddAttachment("r/new", "n", kNow - 29 * kSecondsPerDay, "file", 1, false);
  // Read as a plain age limit, 0 days would put the cutoff at the present and remove both rows, so
  // it has to be treated as off.
  SetRetention(0);
  RunAttachmentRetention(db(), kNow);
  EXPECT_EQ(Rows(old), 1) << "a retention of 0 keeps everything";
  // Debug mode is on for this run, and the old row is removed all the same.
  SetRetention(30, true);
  RunAttachmentRetention(db(), kNow);
  EXPECT_EQ(Rows(old), 0);
  EXPECT_EQ(Rows(recent), 1);
}

}  // namespace
}  // namespace quendal
