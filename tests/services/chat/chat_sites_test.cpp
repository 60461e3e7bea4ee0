/*
 * Checks how the calling page's host is taken from a request's headers and how a site is found by
 * its key and matched to its owner. The host test needs only a request. The site test runs in a
 * fixed order: the first look-up reads the table and writes a cache file, the second can use that
 * file, and only then is the row disabled and the table dropped.
 */
#include "services/chat/chat_sites.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "services/chat_test_env.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using testing::ChatDbTest;
using testing::MakeRequest;

TEST(ChatExtractHost, OriginThenReferer) {
  struct Case {
    std::string origin, referer, want;
  };
  // The host is lowercased and keeps its port. Referer is consulted only when Origin is missing or
  // does not parse, so "null" gives an empty host even though a usable Referer is present.
  for (const Case& c : std::vector<Case>{
           {"https://Shop.Test", "", "shop.test"},
           {" https://shop.test:8080 ", "https://other.test/", "shop.test:8080"},
           {"null", "https://shop.test/page", ""},  // parses, has no host
           {"", "http://10.0.0.5:8443/p", "10.0.0.5:8443"},
           {"", "HTTP://UPPER.Example/x", "upper.example"},
           {"http://bad host", "https://fallback.test/", "fallback.test"},  // Origin does not parse
           {"", "", ""},
           {"", "not a url at all %zz", ""},
       }) {
    http::Request r = MakeRequest("POST", "/api/widget/init");
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    if (!c.referer.empty()) r.headers.Set("Referer", c.referer);
    EXPECT_EQ(ExtractHost(r), c.want) << c.origin << " | " << c.referer;
  }
}

class ChatSitesTest : public ChatDbTest {};

TEST_F(ChatSitesTest, SitesAreFoundByKeyAndCached) {
  const std::string key = "sk_quendal_0123456789abcdef01234567";
  const int64_t id = AddSite(10, key, R"(["shop.test"])");
  AddSite(10, "sk_quendal_deleted00000000000000000", "[]", "", 0);

  // The spaces around the key are trimmed before the look-up, and the cache file is named after
  // the trimmed key.
  std::optional<SiteRecord> site = GetSiteByKey(db_->db(), "  " + key + " ");
  ASSERT_TRUE(site);
  EXPECT_EQ(RowInt(*site, "id"), id);
  EXPECT_EQ(RowInt(*site, "user_id"), 10);
  EXPECT_EQ(RowText(*site, "allowed_domains"), R"(["shop.test"])");
  EXPECT_TRUE(std::filesystem::exists("cache/widget/" + key + ".json"))
      << "a site read from the table is cached for the next lookup";

  // The second lookup answers from the cache record, owner included.
  site = GetSiteByKey(db_->db(), key);
  ASSERT_TRUE(site);
  EXPECT_EQ(RowInt(*site, "user_id"), 10);
  EXPECT_EQ(RowInt(*site, "id"), id);

  EXPECT_FALSE(GetSiteByKey(db_->db(), "sk_quendal_deleted00000000000000000"));
  EXPECT_FALSE(GetSiteByKey(db_->db(), "   "));
  EXPECT_FALSE(GetSiteByKey(db_->db(), "sk_quendal_unknown0000000000000000"));

  EXPECT_TRUE(*SiteOwnedByUser(db_->db(), id, 10));
  EXPECT_FALSE(*SiteOwnedByUser(db_->db(), id, 11));
  // Ownership also requires an active site: the same user 10 who passed above is refused once the
  // status is 0.
  db_->Exec("UPDATE qd_sites SET status = 0 WHERE id = " + std::to_string(id));
  EXPECT_FALSE(*SiteOwnedByUser(db_->db(), id, 10));
  db_->Exec("DROP TABLE qd_sites");
  EXPECT_FALSE(SiteOwnedByUser(db_->db(), id, 10).ok()) << "a failed read is no answer";
}

}  // namespace
}  // namespace quendal
