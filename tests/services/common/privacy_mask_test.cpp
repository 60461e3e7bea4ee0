#include "services/common/privacy_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendal {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(PrivacyMaskKeepEnds, Cases) {
  EXPECT_EQ(PrivacyMaskKeepEnds("abcdef", 2, 1), "ab***f");
  EXPECT_EQ(PrivacyMaskKeepEnds("  abcdef  ", 2, 1), "ab***f");
  EXPECT_EQ(PrivacyMaskKeepEnds("abc", 2, 1), "a***") << "head + tail not below the length";
  EXPECT_EQ(PrivacyMaskKeepEnds("a", 1, 0), "*");
  EXPECT_EQ(PrivacyMaskKeepEnds("a", 0, 0), "***") << "nothing kept";
  EXPECT_EQ(PrivacyMaskKeepEnds("ab", -3, -1), "***") << "negative counts as 0";
  EXPECT_EQ(PrivacyMaskKeepEnds("张三丰李四", 1, 2), "张***李四");
  EXPECT_EQ(PrivacyMaskKeepEnds("张三", 2, 0), "张***");
  EXPECT_EQ(PrivacyMaskKeepEnds("   ", 1, 1), "");
  EXPECT_EQ(PrivacyMaskKeepEnds("abc", 2147483647, 2147483647), "a***") << "no overflow";
}

TEST(MaskText, ByLength) {
  const std::vector<Case> cases = {
      {"", ""},          {"  ", ""},          {"a", "*"},          {"ab", "a***"},
      {"abc", "a***c"},  {"abcd", "a***d"},  {"abcde", "ab***e"}, {" abcdefgh ", "ab***h"},
      {"张", "*"},       {"张三", "张***"},   {"张三丰", "张***丰"}, {"欧阳娜娜", "欧***娜"},
      {"司马相如君", "司马***君"},
      {"a\xF0\x9F\x98\x80" "bcd\xF0\x9F\x98\x81", "a\xF0\x9F\x98\x80***\xF0\x9F\x98\x81"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskText(c.in), c.want) << c.in;
    EXPECT_EQ(MaskUsername(c.in), c.want) << c.in;
  }
}

TEST(MaskEmail, Cases) {
  const std::vector<Case> cases = {
      {"a@localhost", "*@l***"},
      {"a@b", "*@*"},
      {"ab@shop.test", "a***@sh***.test"},
      {"alice@shop.test", "al***@sh***.test"},
      {"alice@mail.shop.test", "al***@ma***.test"},
      {"  bob@x.test  ", "bo***@*.test"},
      {"no-at-sign", "no***n"},
      {"ends-with-at@", "en***@"},
      {"@starts.test", "@s***t"},
      {"a@b@shop.test", "a@***@sh***.test"},
      {"张三丰@例子.中国", "张三***@例***.中国"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskEmail(c.in), c.want) << c.in;
  EXPECT_EQ(MaskEmailDomain("  "), "***");
}

TEST(MaskPhone, ByLength) {
  const std::vector<Case> cases = {
      {"", ""},           {"1", "*"},           {"12", "1***"},          {"1234", "1***"},
      {"12345", "12***45"}, {"123456", "12***56"}, {"1234567", "12***67"}, {"12345678", "123****5678"},
      {"13812345678", "138****5678"}, {" +86 138 1234 5678 ", "+86****5678"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPhone(c.in), c.want) << c.in;
}

TEST(MaskDisplayIP, Cases) {
  const std::vector<Case> cases = {
      {"198.51.100.23", "198.***.***.23"},
      {" 10.0.0.1 ", "10.***.***.1"},
      {"2001:db8::1", "2001:db8:****"},
      {"2001:0db8:85a3:0000:0000:8a2e:0370:7334", "2001:0db8:****"},
      {"::1", "::****"},
      {"fe80::1%eth0", "fe80::****"},
      {"1.2.3", "1.***3"},
      {"localhost", "lo***t"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskDisplayIP(c.in), c.want) << c.in;
}

TEST(NetParseIPLite, Cases) {
  EXPECT_TRUE(NetParseIPLite("1.2.3.4"));
  EXPECT_TRUE(NetParseIPLite("999.2.3.4")) << "digits only, no range check";
  EXPECT_FALSE(NetParseIPLite("1.2.3"));
  EXPECT_FALSE(NetParseIPLite("1..3.4"));
  EXPECT_FALSE(NetParseIPLite("1.2.3.a"));
  EXPECT_FALSE(NetParseIPLite("1.2.3.4.5"));
}

TEST(MaskDisplayURL, Cases) {
  const std::vector<Case> cases = {
      {"https://shop.test:8443/cart?id=7", "https://sh***.test:8443/***"},
      {"HTTPS://Shop.Test/", "https://Sh***.Test"},
      {"shop.test", "sh***.test"},
      {"https://www.shop.test/a#frag", "https://ww***.sh***.test/***"},
      {"https://shop.test?q=1", "https://sh***.test/***"},
      {"https://shop.test#top", "https://sh***.test/***"},
      {"http://203.0.113.7:8080/admin", "http://203.***.***.7:8080/***"},
      {"http://[2001:db8::1]:8080/x", "http://[***]:8080/***"},
      {"http://[2001:db8::1]/", "http://[***]"},
      {"http://localhost:3000", "http://lo***:3000"},
      {"https:///path", "ht***h"},
      {"https://user:secret@shop.test/", "https://***@sh***.test"},
      {"https://张三.中国/页面", "https://张***.中国/***"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskDisplayURL(c.in), c.want) << c.in;
}

TEST(PrivacyMaskByKind, ExactKinds) {
  EXPECT_EQ(PrivacyMaskByKind("ip", "10.0.0.1"), "10.***.***.1");
  EXPECT_EQ(PrivacyMaskByKind("url", "shop.test"), "sh***.test");
  EXPECT_EQ(PrivacyMaskByKind("email", "ab@shop.test"), "a***@sh***.test");
  EXPECT_EQ(PrivacyMaskByKind("phone", "13812345678"), "138****5678");
  EXPECT_EQ(PrivacyMaskByKind("username", "alice"), "al***e");
  EXPECT_EQ(PrivacyMaskByKind("IP", "10.0.0.1"), "10***1") << "kinds compared exactly";
  EXPECT_EQ(PrivacyMaskByKind("other", "alice"), "al***e");
}

TEST(PrivacyHTML, Element) {
  EXPECT_EQ(PrivacyHTML(" Email ", " ab@shop.test "),
            "<span class=\"kx-privacy kx-privacy--email\" data-privacy-kind=\"email\" tabindex=\"0\" "
            "title=\"悬停显示完整\"><span class=\"kx-privacy__mask\">a***@sh***.test</span>"
            "<span class=\"kx-privacy__full\">ab@shop.test</span></span>");
  EXPECT_EQ(PrivacyHTML("", "张三"),
            "<span class=\"kx-privacy kx-privacy--text\" data-privacy-kind=\"text\" tabindex=\"0\" "
            "title=\"悬停显示完整\"><span class=\"kx-privacy__mask\">张***</span>"
            "<span class=\"kx-privacy__full\">张三</span></span>");
  EXPECT_EQ(PrivacyHTML("email", ""), "");
  EXPECT_EQ(PrivacyHTML("email", " \t\n"), "") << "no empty element";
}

TEST(PrivacyHTML, HostileValuesAreEscaped) {
  const std::string html = PrivacyHTML("text", "<script>alert('x')</script>&\"");
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"kx-privacy__full\">&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&#34;</span>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<span class=\"kx-privacy__mask\">&lt;s***&#34;</span>"), std::string::npos) << html;

  const std::string kind = PrivacyHTML("x\" onmouseover=\"alert(1)", "v");
  EXPECT_EQ(kind.find("\" onmouseover"), std::string::npos) << kind;
  EXPECT_NE(kind.find("data-privacy-kind=\"x&#34; onmouseover=&#34;alert(1)\""), std::string::npos) << kind;

  const std::string url = PrivacyHTML("url", "https://shop.test/\"><img src=x onerror=alert(1)>");
  EXPECT_EQ(url.find("<img"), std::string::npos) << url;
  EXPECT_NE(url.find(">https://sh***.test/***<"), std::string::npos) << url;
}

}  // namespace
}  // namespace quendal
