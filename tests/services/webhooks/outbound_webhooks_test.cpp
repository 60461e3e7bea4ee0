// Outbound webhooks: the address check, the signed body, and the outcome
// stored on the row, against a local TLS receiver that the tests' resolver
// and connection redirection stand in for a public endpoint.
#include "services/webhooks/outbound_webhooks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "infra/db/row_reader.h"
#include "services/chat_test_env.h"
#include "support/fake_im.h"

namespace quendal {
namespace {

constexpr const char* kPublicName = "hooks.example.com";
// IsPublicWebhookAddress accepts this address, so the resolver can hand it out while connect_to
// leads the real connection to 127.0.0.1.
constexpr const char* kPublicAddress = "203.0.113.10";

TEST(WebhookAddress, OnlyPublicAddressesPass) {
  for (const char* a : {"203.0.113.10", "8.8.8.8", "2001:db8::1", "[2606:4700::1]", "::ffff:8.8.8.8", "100.128.0.1",
                        "172.32.0.1", "ff0e::1"}) {
    EXPECT_TRUE(IsPublicWebhookAddress(a)) << a;
  }
  for (const char* a : {"127.0.0.1", "10.0.0.5", "172.16.3.4", "192.168.1.1", "169.254.169.254", "100.64.0.1",
                        "100.127.255.255", "0.0.0.0", "0.1.2.3", "224.0.0.251", "255.255.255.255", "::", "::1",
                        "fc00::1", "fd12::1", "fe80::1", "ff02::1", "::ffff:10.0.0.1", "::ffff:127.0.0.1",
                        "[::ffff:169.254.1.1]", "not-an-ip", ""}) {
    EXPECT_FALSE(IsPublicWebhookAddress(a)) << a;
  }
}

// Replaces the webhook code's resolver, connection target and CA file for as long as the object
// lives; the destructor passes nullptr to end it. The setting is shared by the process, so keep
// one instance at a time. The resolver counts through the captured this pointer, so the object
// must outlive every post that uses it.
class WebhookNetwork {
 public:
  explicit WebhookNetwork(std::map<std::string, std::vector<std::string>> names, uint16_t port = 0,
                          const std::string& ca = "") {
    auto net = std::make_shared<WebhookTestNetwork>();
    net->resolver = [this, names = std::move(names)](std::string_view host) -> Result<std::vector<std::string>> {
      ++lookups;
      auto it = names.find(std::string(host));
      // An unlisted name is a failed lookup, whereas a name listed with no addresses is a
      // successful lookup with an empty answer. The tests use both, as unknown.example.com and
      // empty.example.com.
      if (it == names.end()) return Error{"no such host"};
      return it->second;
    };
    // With port 0 there is no redirection, which suits tests whose addresses are refused before
    // any connection.
    if (port != 0) net->connect_to = {{.host = kPublicName, .port = 443, .address = "127.0.0.1", .to_port = port}};
    net->ca_file = ca;
    SetWebhookNetworkForTesting(net);
  }
  ~WebhookNetwork() { SetWebhookNetworkForTesting(nullptr); }
  std::atomic<int> lookups{0};
};

TEST(WebhookAddress, BadAddressesAreRefusedBeforeAnyConnection) {
  // The mixed name has one public and one private address; a single private one is enough for
  // refusal.
  WebhookNetwork net({{kPublicName, {kPublicAddress}},
                      {"private.example.com", {"10.0.0.5"}},
                      {"mixed.example.com", {"8.8.8.8", "192.168.0.9"}},
                      {"mapped.example.com", {"::ffff:10.0.0.1"}},
                      {"empty.example.com", {}}});
  EXPECT_TRUE(ValidateOutboundWebhookURL(" https://hooks.example.com/in ").ok());
  // The host is a good one, so only the length, 26 + 512 = 538 characters, can get this URL
  // refused.
  const std::string long_url = "https://hooks.example.com/" + std::string(512, 'a');
  for (const std::string& url :
       {std::string("http://hooks.example.com/in"), std::string("https://localhost/in"),
        std::string("https://LOCALHOST:8443/in"), std::string("https://private.example.com/"),
        std::string("https://mixed.example.com/"), std::string("https://mapped.example.com/"),
        std::string("https://empty.example.com/"), std::string("https://unknown.example.com/"),
        std::string("https://127.0.0.1/"), std::string("https://[::1]/"), std::string("https:///x"), long_url,
        std::string("")}) {
    const WebhookPostResult r = PostOutboundWebhook(url, "", "{}");
    EXPECT_EQ(r.status, 0) << url;
    EXPECT_EQ(r.error, kErrInvalidWebhookURL) << url;
  }
}

TEST(WebhookEvents, SubscriptionAndBody) {
  // The stored events are a comma-separated list. Blanks around each entry and around the event
  // asked for are ignored, but the names must match whole and in the same case.
  EXPECT_TRUE(WebhookSubscribes(" message.new , session.created ", "session.created"));
  EXPECT_TRUE(WebhookSubscribes("message.new", " message.new "));
  EXPECT_FALSE(WebhookSubscribes("Message.New", "message.new"));
  EXPECT_FALSE(WebhookSubscribes("message.newer", "message.new"));
  EXPECT_FALSE(WebhookSubscribes("", "message.new"));
  // The keys come out in alphabetical order, not in the order given, so content precedes site_id.
  // The fixed order matters because the tests compare and sign the exact bytes.
  EXPECT_EQ(BuildWebhookBody("message.new", {{"site_id", 2}, {"content", "hi"}, {"is_new_session", true}}, 99),
            R"({"data":{"content":"hi","is_new_session":true,"site_id":2},"event":"message.new","timestamp":99})");
}

// Works out the expected signature directly with OpenSSL, so that the delivery code is not checked
// against itself. SHA-256 gives 32 bytes, hence 64 lower-case hex digits; buf holds two digits and
// the terminating zero.
std::string HmacHex(const std::string& key, const std::string& body) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), d, &n);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// Each test gets its own receiver, network replacement and owner, while the certificate authority
// is shared by the whole suite. The receiver's certificate comes from ca_, and the same
// authority's CA file goes to the network replacement, which lets the TLS connection verify.
class WebhookDeliveryTest : public testing::ChatDbTest {
 protected:
  static void SetUpTestSuite() { ca_ = new testing::TestIMAuthority(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    testing::ChatDbTest::SetUp();
    // A skip in the base SetUp only leaves that function, so it has to be asked for here before
    // anything uses the database.
    if (IsSkipped()) return;
    receiver_ = std::make_unique<testing::TlsFakeServer>(*ca_, [this](const testing::IMSeen& seen) {
      {
        // Requests are recorded before the answer is chosen, so a test can count those that get an
        // error status too. The lock is shared with Seen() and is released before the answer is
        // built.
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      if (seen.path == "/moved") return testing::TlsFakeServer::Answer{.status = 302, .body = ""};
      if (seen.path == "/empty") return testing::TlsFakeServer::Answer{.status = 204, .body = ""};
      if (seen.path == "/broken") return testing::TlsFakeServer::Answer{.status = 500, .body = std::string(300, 'e')};
      if (seen.path == "/big") return testing::TlsFakeServer::Answer{.status = 200, .body = std::string(200000, 'b')};
      return testing::TlsFakeServer::Answer{.status = 200, .body = "{}"};
    });
    net_ = std::make_unique<WebhookNetwork>(
        std::map<std::string, std::vector<std::string>>{{kPublicName, {kPublicAddress}},
                                                        {"private.example.com", {"10.0.0.5"}}},
        receiver_->Port(), ca_->CAFile());
    owner_ = AddUser("owner");
  }
  void TearDown() override {
    // The network replacement goes first, so that no later post is led to a receiver that is gone,
    // and both go before the base class takes down its part.
    net_.reset();
    receiver_.reset();
    testing::ChatDbTest::TearDown();
  }
  int64_t AddHook(const std::string& url, const std::string& secret, const std::string& events, int enabled = 1) {
    return Insert("INSERT INTO qd_webhooks (user_id, url, secret, events, enabled) VALUES (?, ?, ?, ?, ?)",
                  {owner_, url, secret, events, enabled});
  }
  DbRow Hook(int64_t id) {
    auto row = db_->Row("SELECT * FROM qd_webhooks WHERE id = " + std::to_string(id));
    return row.value_or(DbRow{});
  }
  // Gives a copy made under the lock, so callers can loop over it while the receiver is still able
  // to add requests.
  std::vector<testing::IMSeen> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  static inline testing::TestIMAuthority* ca_ = nullptr;
  std::mutex mu_;
  std::vector<testing::IMSeen> seen_;
  std::unique_ptr<testing::TlsFakeServer> receiver_;
  std::unique_ptr<WebhookNetwork> net_;
  int64_t owner_ = 0;
};

TEST_F(WebhookDeliveryTest, ASignedEventReachesTheEndpointResolvedOnce) {
  const int64_t signed_hook = AddHook("https://hooks.example.com/in", "s3cret", "message.new");
  const int64_t plain = AddHook("https://hooks.example.com/plain", "", " session.created , message.new ");
  // This hook is disabled and the next one subscribes to another event, so two of the four hooks
  // are posted to.
  AddHook("https://hooks.example.com/off", "", "message.new", 0);
  AddHook("https://hooks.example.com/other", "", "session.created");
  // The clock moves on by one at each reading. Both bodies carry 1000, so the event time is read
  // once per dispatch, and last_sent_at must come from a later reading, hence the check for more
  // than 1000.
  int64_t clock = 1000;
  DeliverOutboundWebhooks(db(), owner_, "message.new", {{"session_id", 5}, {"content", "hi"}}, [&clock] { return clock++; });

  const std::vector<testing::IMSeen> seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  const std::string body = R"({"data":{"content":"hi","session_id":5},"event":"message.new","timestamp":1000})";
  for (const auto& s : seen) {
    EXPECT_EQ(s.body, body);
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(s.headers.at("user-agent"), "Quendal-Webhook/1.0");
    EXPECT_EQ(s.host, kPublicName);
  }
  // The test does not rely on the order of arrival and picks the two requests by path.
  const auto& first = seen[0].path == "/in" ? seen[0] : seen[1];
  const auto& second = seen[0].path == "/in" ? seen[1] : seen[0];
  EXPECT_EQ(first.headers.at("x-quendal-signature"), "sha256=" + HmacHex("s3cret", body));
  EXPECT_FALSE(second.headers.contains("x-quendal-signature"));
  EXPECT_EQ(net_->lookups.load(), 2);  // one per post: the connection uses the checked address

  for (int64_t id : {signed_hook, plain}) {
    const DbRow row = Hook(id);
    EXPECT_EQ(RowInt(row, "last_status"), 200);
    EXPECT_EQ(RowInt(row, "fail_count"), 0);
    EXPECT_GT(RowInt(row, "last_sent_at"), 1000);
  }
}

TEST_F(WebhookDeliveryTest, FailuresAreStoredOnTheRowAndRedirectsNotFollowed) {
  struct Case {
    const char* url;
    int status;
    const char* error;
  };
  for (const Case& c : {
           Case{"https://hooks.example.com/moved", 302, "http 302"},
           Case{"https://hooks.example.com/broken", 500, "http 500"},
           Case{"https://private.example.com/x", 0, "invalid webhook url"},
           Case{"http://hooks.example.com/x", 0, "invalid webhook url"},
           Case{"https://localhost/x", 0, "invalid webhook url"},
           Case{"https://hooks.example.com/empty", 204, ""},
           Case{"https://hooks.example.com/big", 200, ""},
       }) {
    // The table is emptied in each round, so the dispatch finds just the hook of the current case.
    ASSERT_TRUE(db().UpdatePrepared("DELETE FROM qd_webhooks", {}).ok());
    const int64_t id = AddHook(c.url, "", "message.new");
    // Starting from 3 makes both outcomes visible: a 2xx answer resets the count to 0, and any
    // other result, a refused address included, raises it to 4.
    ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_webhooks SET fail_count = 3 WHERE id = ?", {id}).ok());
    const std::size_t before = Seen().size();
    DeliverOutboundWebhooks(db(), owner_, "message.new", {{"session_id", 1}}, [] { return int64_t{50}; });
    const DbRow row = Hook(id);
    EXPECT_EQ(RowInt(row, "last_status"), c.status) << c.url;
    EXPECT_EQ(RowText(row, "last_error"), c.error) << c.url;
    EXPECT_EQ(RowInt(row, "fail_count"), c.status >= 200 && c.status < 300 ? 0 : 4) << c.url;
    EXPECT_EQ(RowInt(row, "last_sent_at"), 50) << c.url;
    EXPECT_EQ(Seen().size() - before, c.status == 0 ? 0u : 1u) << c.url;  // a refused address is never reached
  }
}

TEST_F(WebhookDeliveryTest, AtMostTwentyHooksPerDispatchAndTheDispatcherReturnsAtOnce) {
  for (int i = 0; i < 25; ++i) AddHook("https://hooks.example.com/n" + std::to_string(i), "", "session.created");
  // The fixture keeps ownership of the database, so the shared pointer gets a deleter that does
  // nothing; the default one would delete an object it does not own.
  OutboundWebhookDispatcher dispatcher({.database = [this] { return std::shared_ptr<Database>(&db(), [](Database*) {}); },
                                        .now = [] { return int64_t{7}; }});
  dispatcher.Dispatch(owner_, "session.created", {{"session_id", 1}});
  // No hook belongs to user 0, so this call must add nothing to the 20 posts.
  dispatcher.Dispatch(0, "session.created", {});
  // Dispatch returns before its posts are done, so the counts below are meaningful only after this
  // wait.
  dispatcher.WaitIdleForTesting();
  EXPECT_EQ(Seen().size(), 20u);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_webhooks WHERE last_status = 200"), 20);
}

}  // namespace
}  // namespace quendal
