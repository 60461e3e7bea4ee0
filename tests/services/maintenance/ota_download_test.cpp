/*
 * Runs upgrade package downloads against a local server that plays both the hub and the file host,
 * and can drop, slow, redirect or refuse transfers. A test announces a package, starts the
 * download, and compares the status record, the files on disk and the Range headers the server
 * saw. Bytes collect in a ".part" file beside the package name and take that name once the digest
 * matches. Status and the running flag are process-wide, so a scenario that begins anew within a
 * test resets them first.
 */
#include "services/maintenance/ota_download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "infra/official_hub_testing.h"
#include "platform/json.h"
#include "services/maintenance/ota_download_testing.h"
#include "support/fake_hub.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::FakePackageServer;

constexpr const char* kName = "quendal-3.55.0.zip";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The i / 7 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256 is
// 33536 + 36, which masks to 36. A block resumed at the wrong offset therefore changes the
// content.
std::string Bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

// Holds the root, the package content and the server. Tests may replace server_ midway, but must
// then set the hub override and announce again, because the address belongs to the server object.
class OTADownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("ota_download_test_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    // Clears leftovers first, since a stale part would be resumed and a stale package would refuse
    // the start.
    fs::remove_all(root_);
    fs::create_directories(root_);
    content_ = Bytes(200000);
    std::ofstream(root_ + "/offer.bin", std::ios::binary) << content_;
    server_ = std::make_unique<FakePackageServer>(root_ + "/offer.bin", FakePackageServer::Options{});
    SetOfficialHubOverrideForTesting(server_->BaseURL());
    ResetOTADownloadForTesting();
    // Failed attempts are retried after a pause; 10 ms keeps the tests that use up all attempts
    // short. TearDown puts the normal unit back.
    SetOTARetryPauseForTesting(std::chrono::milliseconds(10));
    Announce({});
  }
  void TearDown() override {
    // The task must end before the rest is torn down, because it still uses the server and writes
    // under the root. With nothing running this returns at once.
    WaitEnd();
    RestoreOfficialHubOverrideForTesting();
    SetOTARetryPauseForTesting(kOTARetryPauseUnit);
    server_.reset();
    fs::remove_all(root_);
  }
  // The hub's version answer: the package on the server, with `changes`
  // over the defaults.
  void Announce(const nlohmann::json& changes) {
    nlohmann::json data = {{"latest", "3.55.0"},
                           {"package_url", server_->URL("dl/" + std::string(kName))},
                           {"package_filename", kName},
                           {"package_sha256", testing::FileSha256(root_ + "/offer.bin")},
                           {"package_size", content_.size()},
                           {"package_product", "quendal"}};
    // Announce({}) passes a JSON null, not an empty object, and update throws on null, hence the
    // check. Fields in changes replace the defaults and the others stay.
    if (changes.is_object()) data.update(changes);
    server_->SetJSON("/api/v1/version", nlohmann::json{{"success", true}, {"message", ""}, {"data", data}}.dump());
  }
  OTADownloadStatus WaitEnd() {
    // Polls the running flag rather than the state, because a cancelled download reads "paused"
    // while its task is still finishing. 600 polls of 20 ms allow about 12 seconds.
    for (int i = 0; i < 600 && OTADownloadRunningForTesting(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(OTADownloadRunningForTesting()) << "the download did not end";
    return OTAStatusSnapshot(root_);
  }
  OTADownloadStatus Run(OTAStartOptions options = {}) {
    // An empty result means the download started; a value is the refusal.
    auto refused = StartOTADownload(root_, options);
    EXPECT_FALSE(refused) << refused->message;
    return WaitEnd();
  }
  // Waits until the running record satisfies `pred`.
  template <class P>
  OTADownloadStatus WaitFor(P pred) {
    // Gives up after about 5 seconds. The snapshot returned is the very one that satisfied pred,
    // so later progress cannot alter what the test then checks.
    for (int i = 0; i < 500; ++i) {
      OTADownloadStatus s = OTAStatusSnapshot(root_);
      if (pred(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "condition not reached";
    return OTAStatusSnapshot(root_);
  }
  std::string Package() const { return root_ + "/" + kName; }
  std::string Part() const { return Package() + ".part"; }

  std::string root_;
  std::string content_;
  std::unique_ptr<FakePackageServer> server_;
};

TEST_F(OTADownloadTest, AFreshDownloadIsVerifiedAndPlacedUnderThePackageName) {
  // The digest is announced with two leading spaces and in capitals, so it must be trimmed and
  // compared without regard to case.
  Announce({{"package_sha256", "  " + [&] {
                std::string upper = testing::FileSha256(root_ + "/offer.bin");
                for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                return upper;
              }()}});  // a digest in capitals is accepted
  const OTADownloadStatus s = Run();
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.filename, kName);
  EXPECT_EQ(s.received, static_cast<int64_t>(content_.size()));
  EXPECT_EQ(s.total, s.received);
  EXPECT_EQ(s.percent, 100);
  EXPECT_EQ(ReadAll(Package()), content_);
  EXPECT_FALSE(fs::exists(Part()));
  // One package request, and "" means it carried no Range header.
  EXPECT_EQ(server_->Ranges(), std::vector<std::string>{""});
  const std::string file = ReadAll(root_ + "/" + kOTAStatusFile);
  EXPECT_EQ(file.rfind(R"({"state":"done","filename":"quendal-3.55.0.zip","received":200000,"total":200000,)", 0), 0u)
      << file;

  DismissOTADownloadStatus();
  // After the dismissal the idle record goes straight from "state" to "received", with no filename
  // left.
  EXPECT_EQ(json::DumpOrdered(OTAStatusJSON(OTAStatusSnapshot(root_)))
                .rfind(R"({"state":"idle","received":0,"total":0,"percent":0,"speed_bps":0,"updated_at":)", 0),
            0u);
}

TEST_F(OTADownloadTest, APartialFileIsResumedOrRestartedAsTheServerAllows) {
  // One way a server may answer a resume; ranges says whether it honours the Range header. All
  // cases start with a part of 50000 bytes, so the request asks from offset 50000.
  struct Case {
    bool ranges;
    int64_t announced;
    std::string want_range;  // of the one package request
  };
  const Case cases[] = {
      {true, 200000, "bytes=50000-"},   // 206: appended
      {false, 200000, "bytes=50000-"},  // 200 to a range: the part is dropped and refetched whole
      {true, 0, "bytes=50000-"},        // no announced size: the total comes from the answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ranges ? "206" : "200") + " announced " + std::to_string(c.announced));
    ResetOTADownloadForTesting();
    // The package from the previous case has to go, or the next start would be refused for want of
    // overwrite.
    fs::remove(Package());
    server_ = std::make_unique<FakePackageServer>(root_ + "/offer.bin",
                                                  FakePackageServer::Options{.ranges = c.ranges});
    SetOfficialHubOverrideForTesting(server_->BaseURL());
    Announce({{"package_size", c.announced}});
    // A wrong first half shows whether the part was kept (206) or dropped (200).
    std::ofstream(Part(), std::ios::binary) << (c.ranges ? content_.substr(0, 50000) : std::string(50000, 'x'));
    const OTADownloadStatus s = Run();
    EXPECT_EQ(s.state, "done") << s.error;
    // The total is 200000 even when 0 was announced: with a 206 it must count the kept 50000 bytes
    // as well as the 150000 still sent.
    EXPECT_EQ(s.total, static_cast<int64_t>(content_.size()));
    EXPECT_EQ(ReadAll(Package()), content_);
    EXPECT_EQ(server_->Ranges(), std::vector<std::string>{c.want_range});
  }
}

TEST_F(OTADownloadTest, AServerIgnoringTheRangeShowsTheNoticeWhileTheTransferRuns) {
  // The slow transfer gives the poll below time to catch the record while it is still running.
  server_->SetOptions({.ranges = false, .trickle = std::chrono::milliseconds(20), .trickle_block = 4096});
  std::ofstream(Part(), std::ios::binary) << content_.substr(0, 1000);
  ASSERT_FALSE(StartOTADownload(root_, {}));
  // The part holds 1000 bytes, so a count above 8192 can come only from the new transfer.
  const OTADownloadStatus running = WaitFor([](const OTADownloadStatus& s) { return s.received > 8192; });
  EXPECT_EQ(running.state, "running");
  EXPECT_EQ(running.no_range_notice, kOTANoRangeNotice);
  EXPECT_NE(ReadAll(root_ + "/" + kOTAStatusFile).find(kOTANoRangeNotice), std::string::npos);
  const OTADownloadStatus s = WaitEnd();
  EXPECT_EQ(s.state, "done") << s.error;
  // The notice belongs to the running transfer and is cleared once it is done.
  EXPECT_EQ(s.no_range_notice, "");
  EXPECT_EQ(ReadAll(Package()), content_);
}

// Covers the retry loop: drops that stay within the limit, drops that use it up, and a server
// error on each attempt.
TEST_F(OTADownloadTest, DroppedTransfersAreResumedUpToTheAttemptLimit) {
  // Four drops, then the fifth attempt completes from where the fourth stopped.
  server_->SetOptions({.drop_after = {30000, 30000, 30000, 30000}});
  OTADownloadStatus s = Run();
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(ReadAll(Package()), content_);
  // Each attempt asks from the end of what is on disk: four drops of 30000 reach 120000, and the
  // fifth brings the remaining 80000.
  EXPECT_EQ(server_->Ranges(),
            (std::vector<std::string>{"", "bytes=30000-", "bytes=60000-", "bytes=90000-", "bytes=120000-"}));

  // Five drops: the download ends in error with the last attempt's text, and
  // the part is kept for a later start to resume.
  fs::remove(Package());
  // The reset clears the finished record. The new server starts with an empty Ranges list, so the
  // count below covers this run alone.
  ResetOTADownloadForTesting();
  server_ = std::make_unique<FakePackageServer>(root_ + "/offer.bin",
                                                FakePackageServer::Options{.drop_after = {10, 10, 10, 10, 10}});
  SetOfficialHubOverrideForTesting(server_->BaseURL());
  Announce({});
  s = Run();
  EXPECT_EQ(s.state, "error");
  EXPECT_FALSE(s.error.empty());
  EXPECT_EQ(server_->Ranges().size(), static_cast<std::size_t>(kOTAMaxAttempts));
  // Five attempts of 10 bytes each were appended, giving 50; a restart from zero would have left
  // 10.
  EXPECT_EQ(fs::file_size(Part()), 50u);
  EXPECT_FALSE(fs::exists(Package()));

  // A server error is retried the same way and named in the record.
  ResetOTADownloadForTesting();
  server_->SetOptions({.status = 503});
  s = Run();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "下载失败 HTTP 503");
}

TEST_F(OTADownloadTest, APackageFailingItsDigestLeavesNoFileBehind) {
  // A well-formed digest of 64 hex digits gets past the announcement check, so the mismatch is
  // found after the transfer.
  Announce({{"package_sha256", std::string(64, 'a')}});
  const OTADownloadStatus s = Run();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "SHA256 校验失败");
  EXPECT_FALSE(fs::exists(Package()));
  EXPECT_FALSE(fs::exists(Part()));  // a bad part is not resumed into a bad package again
}

TEST_F(OTADownloadTest, ACompletePartIsVerifiedWithoutAnyTransfer) {
  // The part already has the announced 200000 bytes. Resuming would ask for a range starting past
  // the end, so the file goes straight to verification.
  std::ofstream(Part(), std::ios::binary) << content_;
  const OTADownloadStatus s = Run();
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_TRUE(server_->Ranges().empty());
  EXPECT_EQ(ReadAll(Package()), content_);
}

TEST_F(OTADownloadTest, CancelPausesAndALaterStartResumesFromThePart) {
  server_->SetOptions({.trickle = std::chrono::milliseconds(10), .trickle_block = 2048});
  ASSERT_FALSE(StartOTADownload(root_, {}));
  // Waits for some bytes to arrive, so the cancel lands in the middle of the transfer and leaves a
  // part to resume.
  WaitFor([](const OTADownloadStatus& s) { return s.received > 4096; });
  CancelOTADownload();
  // The state is "paused" as soon as the cancel returns, without waiting for the task to end.
  OTADownloadStatus s = OTAStatusSnapshot(root_);
  EXPECT_EQ(s.state, "paused");
  EXPECT_EQ(s.error, kOTACancelledText);
  s = WaitEnd();
  EXPECT_EQ(s.state, "paused");  // a late report does not turn it back
  DismissOTADownloadStatus();
  // Measured after WaitEnd, because until then the task could still add to the part.
  const int64_t kept = static_cast<int64_t>(fs::file_size(Part()));
  ASSERT_GT(kept, 0);

  server_->SetOptions({});
  s = Run();
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(ReadAll(Package()), content_);
  // The new request begins at the part's exact length, so nothing is fetched twice and no gap is
  // left.
  EXPECT_EQ(server_->Ranges().back(), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(OTADownloadTest, AStartIsRefusedWhileADownloadRuns) {
  server_->SetOptions({.trickle = std::chrono::milliseconds(10), .trickle_block = 2048});
  ASSERT_FALSE(StartOTADownload(root_, {}));
  auto second = StartOTADownload(root_, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, "已有下载任务进行中");
  DismissOTADownloadStatus();
  EXPECT_EQ(OTAStatusSnapshot(root_).state, "running");  // a dismiss while running changes nothing
  // Ends the slow transfer early, so TearDown does not have to wait for the whole body.
  CancelOTADownload();
}

// Two starts with the same files on disk: the first is refused and touches nothing, the second
// passes overwrite and begins from zero.
TEST_F(OTADownloadTest, AnExistingPackageNeedsOverwriteWhichDiscardsItAndItsPart) {
  std::ofstream(Package(), std::ios::binary) << "old package";
  std::ofstream(Part(), std::ios::binary) << "old part";
  auto refused = StartOTADownload(root_, {});
  ASSERT_TRUE(refused);
  // need_overwrite tells this refusal from the others, and the version and filename come with it
  // so a caller can ask before overwriting.
  EXPECT_TRUE(refused->need_overwrite);
  EXPECT_EQ(refused->message, "3.55.0 版本已存在");
  EXPECT_EQ(refused->filename, kName);
  EXPECT_EQ(refused->version, "3.55.0");
  EXPECT_TRUE(server_->Ranges().empty());
  EXPECT_EQ(OTAStatusSnapshot(root_).state, "idle");  // a refusal leaves the record alone

  const OTADownloadStatus s = Run({.overwrite = true});
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(ReadAll(Package()), content_);
  EXPECT_EQ(server_->Ranges(), std::vector<std::string>{""});  // from zero, not resumed from the old part
}

TEST_F(OTADownloadTest, BadAnnouncementsAreRefusedBeforeAnyTransfer) {
  // Each row changes one field of a valid announcement, so the text returned belongs to that
  // field. The loopback row uses a port other than the hub's, which shows that the host alone is
  // not enough.
  const struct {
    nlohmann::json changes;
    std::string want;
  } cases[] = {
      {{{"package_url", "http://10.0.0.5/quendal-3.55.0.zip"}}, "升级包下载地址无效（须为公网 http/https，禁止内网地址）"},
      {{{"package_url", "http://127.0.0.1:9/quendal-3.55.0.zip"}}, "升级包下载地址无效（须为公网 http/https，禁止内网地址）"},
      {{{"package_url", ""}}, "当前型号暂无可用升级包"},
      {{{"package_product", "norvix"}}, "升级包产品型号不匹配"},
      {{{"package_sha256", "abc"}}, "官方未提供有效的 SHA256"},
      {{{"package_filename", "other-3.55.0.zip"}}, "升级包文件名与本机型号不符"},
      {{{"package_filename", "../quendal-3.55.0.exe"}}, "升级包文件名与本机型号不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.dump());
    Announce(c.changes);
    auto refused = StartOTADownload(root_, {});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, c.want);
    EXPECT_FALSE(refused->need_overwrite);
    // A refusal must also release the running flag, or the next start would report a download in
    // progress.
    EXPECT_FALSE(OTADownloadRunningForTesting());
  }
  EXPECT_TRUE(server_->Ranges().empty());
  EXPECT_EQ(OTAStatusSnapshot(root_).state, "idle");

  SetOfficialHubOverrideForTesting("http://127.0.0.1:9");  // nothing listens there
  auto refused = StartOTADownload(root_, {});
  ASSERT_TRUE(refused);
  // A prefix test, since the connection error that follows varies.
  EXPECT_EQ(refused->message.rfind("无法连接官方主站：", 0), 0u) << refused->message;
}

TEST_F(OTADownloadTest, TheFirstReadAfterARestartRestoresTheRecordAsPaused) {
  fs::create_directories(root_ + "/cache");
  // Written before the first snapshot, which is when the file is read. No transfer can survive a
  // restart, so "running" has to come back as "paused", with the counts kept for display.
  std::ofstream(root_ + "/" + kOTAStatusFile)
      << R"({"state":"running","filename":"quendal-3.55.0.zip","received":1234,"total":200000,"percent":0,)"
         R"("speed_bps":99,"updated_at":1})";
  OTADownloadStatus s = OTAStatusSnapshot(root_);
  EXPECT_EQ(s.state, "paused");
  EXPECT_EQ(s.error, kOTARestartedText);
  EXPECT_EQ(s.received, 1234);
  EXPECT_EQ(s.total, 200000);
  // Restored once: a later change of the file is not read again.
  std::ofstream(root_ + "/" + kOTAStatusFile, std::ios::trunc) << R"({"state":"done"})";
  // Had the file been read again, the state would now be "done".
  EXPECT_EQ(OTAStatusSnapshot(root_).state, "paused");

  // The reset makes the next snapshot read the file again; text that does not parse counts as no
  // record.
  ResetOTADownloadForTesting();
  std::ofstream(root_ + "/" + kOTAStatusFile, std::ios::trunc) << "not json";
  EXPECT_EQ(OTAStatusSnapshot(root_).state, "idle");
}

// Without a length the end of the body is the close of the connection, so the final total has to
// come from the bytes received.
TEST_F(OTADownloadTest, ABodyWithoutALengthEndsAtTheCloseAndTakesItsTotalFromTheFile) {
  const struct {
    int64_t announced;
    int64_t running_total;  // the total shown while the body streams
  } cases[] = {{0, 0}, {200000, 200000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("announced " + std::to_string(c.announced));
    ResetOTADownloadForTesting();
    fs::remove(Package());
    // Slow enough for progress reports to come while the body streams.
    server_->SetOptions({.no_length = true, .trickle = std::chrono::milliseconds(60), .trickle_block = 8192});
    Announce({{"package_size", c.announced}});
    ASSERT_FALSE(StartOTADownload(root_, {}));
    const OTADownloadStatus running =
        WaitFor([](const OTADownloadStatus& s) { return s.state != "running" || s.received >= 16384; });
    EXPECT_EQ(running.state, "running");
    EXPECT_EQ(running.total, c.running_total);
    if (c.running_total == 0) {
      EXPECT_EQ(running.percent, 0);  // nothing to measure against
    } else {
      EXPECT_GT(running.percent, 0);
    }
    const OTADownloadStatus s = WaitEnd();
    EXPECT_EQ(s.state, "done") << s.error;
    EXPECT_EQ(s.total, static_cast<int64_t>(content_.size()));
    EXPECT_EQ(s.received, s.total);
    EXPECT_EQ(s.percent, 100);
    EXPECT_EQ(ReadAll(Package()), content_);
  }
}

// Three redirects in turn: to another local port, to a private address, and within the hub's own
// address.
TEST_F(OTADownloadTest, ARedirectToARefusedHostFailsWithoutAConnectionToIt) {
  // Another loopback port is not the hub's: the guard refuses it, on a
  // redirect as on the announced address.
  FakePackageServer elsewhere(root_ + "/offer.bin", {});
  server_->SetOptions({.redirect_to = elsewhere.URL(kName)});
  OTADownloadStatus s = Run();
  EXPECT_EQ(s.state, "error");
  EXPECT_NE(s.error.find("redirect refused"), std::string::npos) << s.error;
  EXPECT_TRUE(elsewhere.Ranges().empty()) << "the refused host was connected to";
  // A refused redirect counts as a failed attempt and is retried up to the limit, with the guard
  // applied each time.
  EXPECT_EQ(server_->Ranges().size(), static_cast<std::size_t>(kOTAMaxAttempts));
  EXPECT_FALSE(fs::exists(Package()));

  // A redirect to a private address is refused the same way, before any
  // connection could be made to it.
  ResetOTADownloadForTesting();
  server_->SetOptions({.redirect_to = "http://10.0.0.5/" + std::string(kName)});
  s = Run();
  EXPECT_EQ(s.state, "error");
  EXPECT_NE(s.error.find("redirect refused"), std::string::npos) << s.error;
  EXPECT_FALSE(fs::exists(Package()));

  // A redirect within the hub's own address is followed.
  ResetOTADownloadForTesting();
  // The target is built from the same server's URL, so host and port match the hub override and
  // the guard lets it through.
  FakePackageServer::Options follow{.redirect_to = server_->URL("real/" + std::string(kName))};
  server_->SetOptions(follow);
  server_->SetJSON("/real/" + std::string(kName), content_);  // served as is: the redirect target
  s = Run();
  EXPECT_EQ(s.state, "done") << s.error;
  // Comparing the content proves that the body came from the redirect target and not from the
  // redirect answer.
  EXPECT_EQ(ReadAll(Package()), content_);
}

}  // namespace
}  // namespace quendal
