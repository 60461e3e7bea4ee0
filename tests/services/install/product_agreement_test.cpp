// The product agreement: the light markdown conversion and the choice of the
// file by language.
#include "services/install/product_agreement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "services/account_test_env.h"
#include "services/install/install_lang.h"

namespace quendal {
namespace {

TEST(ProductAgreement, MarkdownConversion) {
  // Text with neither a heading nor HTML is escaped and wrapped in a pre element. One recognised
  // heading is enough to leave the body lines as they are, so <b> stays while & in the heading
  // text becomes &amp;. A heading takes one to three number signs, a blank and some text, hence "#
  // ", "####" and "#NoBlank" do not count. CRLF becomes a plain line feed in the converted text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  \r\n ", ""},
      {"Plain <terms> & \"quotes\"\nsecond line",
       "<pre class=\"product-agreement-pre\">Plain &lt;terms&gt; &amp; &#34;quotes&#34;\nsecond line</pre>"},
      {"   ## Rights & duties  \n  body <b>kept</b>", "<h2>Rights &amp; duties</h2>\n  body <b>kept</b>"},
      {"# Title\r\n\r\ntext\r\n### Small", "<h1>Title</h1>\n\ntext\n<h3>Small</h3>"},
      {"# \nx", "<pre class=\"product-agreement-pre\"># \nx</pre>"},
      {"#### Four\n#NoBlank", "<pre class=\"product-agreement-pre\">#### Four\n#NoBlank</pre>"},
      {"<P>already html</P>", "<P>already html</P>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatProductAgreementHTML(in), want) << in;
}

TEST(ProductAgreement, TheFileFollowsTheLanguage) {
  testing::TempConfig dir;  // the working directory while it lives
  // With neither file present even "en" gives the general path, so the failed load can still name
  // the file it looked for.
  EXPECT_EQ(InstallAgreementPath("en"), "./install/product_agreement.md");
  ProductAgreement missing = LoadProductAgreementHTML("en");
  EXPECT_FALSE(missing.read);
  EXPECT_EQ(missing.path, "./install/product_agreement.md");
  EXPECT_TRUE(missing.html.empty());

  std::filesystem::create_directories("install");
  // Each stream is a temporary that closes at the end of its statement, so the text is on disk
  // before anything reads it.
  std::ofstream("install/product_agreement.md") << "# 协议\n内容";
  std::ofstream("install/product_agreement_en.md") << "# Agreement\ntext";
  // Codes are matched in any case and with a region. A language without its own file, such as fr,
  // gets the general one.
  for (const auto& [code, want] : std::vector<std::pair<std::string, std::string>>{
           {"en", "./install/product_agreement_en.md"},
           {"EN-us", "./install/product_agreement_en.md"},
           {"zh_cn", "./install/product_agreement.md"},
           {"fr", "./install/product_agreement.md"}}) {
    EXPECT_EQ(InstallAgreementPath(code), want) << code;
  }
  ProductAgreement en = LoadProductAgreementHTML("en-gb");
  EXPECT_TRUE(en.read);
  EXPECT_EQ(en.html, "<h1>Agreement</h1>\ntext");
}

}  // namespace
}  // namespace quendal
