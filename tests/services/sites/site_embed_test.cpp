// The embed data of a site and the identity-signing examples it hands the
// owner.
#include "services/sites/site_embed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "services/account_test_env.h"
#include "services/common/opaque_ref.h"
#include "services/visitors/visitor_identity.h"

namespace quendal {
namespace {

// Both have the shape of generated values: 32 hex digits for the secret, and for the key the
// prefix sk_quendal_ followed by 24 hex digits.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
constexpr const char* kKey = "sk_quendal_0123456789abcdef01234567";

// Loads a configuration with a reference key and `site_url` from the
// temporary directory of `config`.
void LoadSiteURL(const testing::TempConfig& config, const std::string& site_url) {
  // The address is pasted into the JSON unescaped, so it must not contain quotes or backslashes. A
  // failed load leaves only this helper, and the calling test goes on.
  const std::string path = config.dir() + "/config.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << R"({"app":{"site_url_secret":"embed-secret"},"admin":{"site_url":")" << site_url
      << R"("},"ipgeo":{"v4_xdb_path":"a.xdb","v6_xdb_path":"b.xdb"}})";
  Result<ConfigPtr> loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
}

// Only the secret and the settings vary between tests. The id 12 is the number that the decoded
// site reference has to give back.
DbRow Site(const std::string& secret, const std::string& widget_config) {
  return DbRow{{"id", int64_t{12}},          {"site_key", std::string(kKey)}, {"site_secret", secret},
               {"name", std::string("Shop")}, {"widget_config", widget_config}, {"status", int64_t{1}}};
}

// The snippet takes no secret and shows only how the hash is formed. Through the escapes here, the
// separator appears in the page source as \"\\n\", which JavaScript reads as a quoted backslash
// and n.
TEST(SiteEmbed, TheBrowserSnippetIsFiveFixedLines) {
  EXPECT_EQ(IdentitySnippet(),
            "Quendal.setUser({\n"
            "  userId: \"12345\",\n"
            "  name: \"张三\",\n"
            "  userHash: \"<HMAC-SHA256(site_secret, userId+\\\"\\\\n\\\"+name) 的 hex>\"\n"
            "});");
}

// Both examples sign the id, a newline and the name with HMAC-SHA256. In the PHP text the values
// reach the page through json_encode, which adds the quotes and escapes that a script needs.
TEST(SiteEmbed, ServerExamplesCarryTheSecretOrAPlaceholder) {
  const std::string php = IdentityPHP(kSecret);
  EXPECT_TRUE(php.starts_with("<?php\n// 仅在服务端计算，勿把 site_secret 写进前端 JS\n"
                              "// 原文：userId + \"\\n\" + name（改 ID 或用户名任一端则 hash 失效）\n"))
      << php;
  EXPECT_NE(php.find("$userId = (string)$currentUser->id;\n$name = (string)$currentUser->name;\n"
                     "$userHash = hash_hmac('sha256', $userId . \"\\n\" . $name, '" +
                     std::string(kSecret) + "');\n?>"),
            std::string::npos)
      << php;
  for (const char* field : {"userId: <?= json_encode($userId) ?>", "name: <?= json_encode($name) ?>",
                            "userHash: <?= json_encode($userHash) ?>"}) {
    EXPECT_NE(php.find(field), std::string::npos) << field;
  }

  const std::string node = IdentityNode(kSecret);
  EXPECT_NE(node.find("crypto.createHmac('sha256', '" + std::string(kSecret) +
                      "')\n  .update(userId + '\\n' + name).digest('hex');\n"),
            std::string::npos)
      << node;
  EXPECT_TRUE(node.ends_with("\n// 渲染时输出 userId / name / userHash，不要输出 site_secret")) << node;

  // An empty secret gives a visible placeholder, so the example does not show a key of zero
  // length.
  EXPECT_NE(IdentityPHP("").find("$name, 'YOUR_SITE_SECRET');"), std::string::npos);
  EXPECT_NE(IdentityNode("").find("createHmac('sha256', 'YOUR_SITE_SECRET')"), std::string::npos);
}

// The Node.js example, run as it stands, signs exactly as the server checks.
TEST(SiteEmbed, TheNodeExampleComputesTheSignatureTheServerVerifies) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("quendal-embed-node-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path script = dir / "sign.js";
  // The example expects a request object, so one is defined ahead of it. The id is the number 42
  // while the signature below is made over the text "42", so the example has to arrive at the same
  // text. The hash is written without a line break to allow an exact comparison.
  std::ofstream(script) << "const req = { user: { id: 42, name: 'Ann Lee' } };\n"
                        << IdentityNode(kSecret) << "\nprocess.stdout.write(userHash);\n";
  std::string out;
  // Error output is merged in, so a message from node shows up in the failure text, and would also
  // break the comparison below.
  if (FILE* p = ::popen(("node " + script.string() + " 2>&1").c_str(), "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
  }
  std::filesystem::remove_all(dir);
  // The result is compared with the server's signer and also passed to its verifier, so both
  // directions must agree with the example.
  EXPECT_EQ(out, SignUserIdentity(kSecret, "42", "Ann Lee"));
  EXPECT_TRUE(VerifyUserIdentityHash(kSecret, "42", "Ann Lee", out));
}

TEST(SiteEmbed, EmbedDataOfADefaultSite) {
  testing::TempConfig config;
  // The configuration must be loaded before the data are built, because the addresses start with
  // site_url. The trailing slash is deliberate input: the addresses below must contain a single
  // slash after the host.
  LoadSiteURL(config, "https://chat.example.com/");
  const SiteEmbedData d = BuildSiteEmbedData(Site(kSecret, ""));

  EXPECT_EQ(d.site_name, "Shop");
  EXPECT_EQ(d.site_key, kKey);
  EXPECT_EQ(d.site_secret, kSecret);
  EXPECT_EQ(d.identity_verify, "required");
  EXPECT_EQ(DecodeSiteRef(d.site_ref).value(), 12);
  EXPECT_NE(d.embed_code.find("window.QuendalSettings.position = {\n  right: \"20px\",\n  bottom: \"20px\"\n};\n"),
            std::string::npos)
      << d.embed_code;
  EXPECT_NE(d.embed_code.find("\"https://chat.example.com/widget/" + std::string(kKey) + ".js\""),
            std::string::npos);
  // The embed code goes into public pages, so the secret may appear only in the server-side
  // examples.
  EXPECT_EQ(d.embed_code.find(kSecret), std::string::npos);
  EXPECT_EQ(d.preview_url, "https://chat.example.com/static/widget/demo.html?site=" + std::string(kKey));
  EXPECT_EQ(d.identity_php, IdentityPHP(kSecret));
  EXPECT_EQ(d.identity_node, IdentityNode(kSecret));
  EXPECT_EQ(d.identity_snippet, IdentitySnippet());
}

// The stored side adds a "side" line and switches the offset from right to left, where the unset
// offset becomes 20px. The bare "80" gains its unit. The preview address does not change with the
// position, and the empty secret leads to the placeholder.
TEST(SiteEmbed, EmbedDataFollowsTheStoredSettings) {
  testing::TempConfig config;
  LoadSiteURL(config, "https://chat.example.com");
  const SiteEmbedData d =
      BuildSiteEmbedData(Site("", R"({"position":"left","position_panel_bottom":"80","identity_verify":"off"})"));
  EXPECT_EQ(d.identity_verify, "off");
  EXPECT_NE(d.embed_code.find("  side: \"left\",\n  left: \"20px\",\n  bottom: \"20px\",\n  panelBottom: \"80px\"\n};"),
            std::string::npos)
      << d.embed_code;
  EXPECT_EQ(d.preview_url, "https://chat.example.com/static/widget/demo.html?site=" + std::string(kKey));
  EXPECT_NE(d.identity_php.find("'YOUR_SITE_SECRET'"), std::string::npos);
}

}  // namespace
}  // namespace quendal
