// Contextual escaping: hostile values rendered through every context must
// stay inside it. The output is read back with a small HTML tokenizer written
// for this test, and the piece that holds the value is decoded and compared.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/template/template_set.h"

namespace quendal::tmpl {
namespace {

// ------------------------------------------------------- a small tokenizer

struct HtmlToken {
  // kText holds decoded text, while kRaw holds a script or style body exactly as written, since
  // references are not decoded there. The numeric value of the kind ends up in Shape.
  enum Kind { kText, kStart, kEnd, kComment, kRaw } kind = kText;
  std::string name;
  // Names are lower-cased and values decoded. Source order and duplicates are kept, so an
  // attribute added by a value that broke out shows in Shape.
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;

  // The first of several equal names wins, as in HTML. A missing attribute gives a marker text
  // that then appears in the failure message, so the checks need no separate test for absence.
  std::string Attr(std::string_view n) const {
    for (const auto& [k, v] : attrs) {
      if (k == n) return v;
    }
    return "<no attribute " + std::string(n) + ">";
  }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative values, which bytes of 0x80
  // and above can be in a char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Writes a code point as UTF-8, with the length chosen by range. For 0x2028 the third branch gives
// E0|2 = E2, then 80|0 = 80, then 80|28 = A8.
void AppendCodePoint(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes character references in one pass and does not rescan what it wrote, so "&amp;lt;" gives
// "&lt;" and not "<". That keeps double escaping visible to the checks. A reference counts only
// with its closing semicolon.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // The semicolon found may be far away. In "a & b;" the name becomes " b", which matches
    // nothing, so the ampersand is kept as text.
    const std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out += s[i];
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (!ref.empty() && ref[0] == '#') {
      // For "#x3c" two characters are skipped and base 16 is used; for "#34" one is skipped and
      // base 10 gives the double quote.
      const bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
      AppendCodePoint(static_cast<std::uint32_t>(std::stoul(std::string(ref.substr(hex ? 2 : 1)), nullptr,
                                                            hex ? 16 : 10)),
                      out);
    } else {
      out += '&';
      // Here i stays on the ampersand, so the rest of the unknown name is copied character by
      // character.
      continue;
    }
    i = semi;
  }
  return out;
}

// This is HTML's own whitespace set. std::isspace would also accept a vertical tab, which does not
// separate attributes.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Walks the markup once and gathers plain text until a comment or tag begins. Where a token ends
// is always settled on the raw bytes, and decoding comes afterwards. A correctly escaped value
// therefore stays within one token, and a value that breaks out changes the list of tokens.
std::vector<HtmlToken> Tokenize(std::string_view h) {
  std::vector<HtmlToken> out;
  std::string text;
  // Empty text yields no token. The fixed token indexes in Contexts depend on this, since "<p>" at
  // the start must be token 0.
  auto flush = [&] {
    if (!text.empty()) out.push_back({HtmlToken::kText, "", {}, DecodeEntities(text)});
    text.clear();
  };
  std::size_t i = 0;
  while (i < h.size()) {
    if (h[i] != '<') {
      text += h[i++];
      continue;
    }
    if (h.substr(i, 4) == "<!--") {
      flush();
      // An unclosed comment runs to the end of the input. In that case end + 3 would pass the end,
      // hence the std::min below.
      std::size_t end = h.find("-->", i + 4);
      if (end == std::string_view::npos) end = h.size();
      out.push_back({HtmlToken::kComment, "", {}, std::string(h.substr(i + 4, end - i - 4))});
      i = std::min(h.size(), end + 3);
      continue;
    }
    const bool end_tag = i + 1 < h.size() && h[i + 1] == '/';
    const std::size_t name_at = i + (end_tag ? 2 : 1);
    // A "<" or "</" that no letter follows does not open a tag here and is added to the text.
    if (name_at >= h.size() || !std::isalpha(static_cast<unsigned char>(h[name_at]))) {
      text += h[i++];
      continue;
    }
    flush();
    HtmlToken t;
    t.kind = end_tag ? HtmlToken::kEnd : HtmlToken::kStart;
    std::size_t p = name_at;
    while (p < h.size() && !IsSpace(h[p]) && h[p] != '/' && h[p] != '>') t.name += static_cast<char>(std::tolower(h[p++]));
    while (p < h.size() && h[p] != '>') {
      // Slashes between attributes are skipped like spaces, so a self-closing tag gives an
      // ordinary start token.
      if (IsSpace(h[p]) || h[p] == '/') {
        ++p;
        continue;
      }
      // The first byte is taken whatever it is, even "=" or a quote, so each round of the loop
      // moves forward.
      std::string name(1, h[p++]);
      while (p < h.size() && !IsSpace(h[p]) && h[p] != '/' && h[p] != '>' && h[p] != '=') name += h[p++];
      while (p < h.size() && IsSpace(h[p])) ++p;
      std::string value;
      if (p < h.size() && h[p] == '=') {
        ++p;
        while (p < h.size() && IsSpace(h[p])) ++p;
        // A quoted value ends only at the same quote, so ">" and the other quote are data in it.
        // An unquoted value ends at whitespace or ">", which is why stray spaces in the unquoted
        // contexts would show up as extra attributes.
        if (p < h.size() && (h[p] == '"' || h[p] == '\'')) {
          const char q = h[p++];
          const std::size_t e = h.find(q, p);
          value = std::string(h.substr(p, (e == std::string_view::npos ? h.size() : e) - p));
          p = e == std::string_view::npos ? h.size() : e + 1;
        } else {
          while (p < h.size() && !IsSpace(h[p]) && h[p] != '>') value += h[p++];
        }
      }
      // Decoding comes after the value has been cut out. An escaped quote such as &#34; can
      // therefore never end the value, just as in a browser.
      t.attrs.emplace_back(Lower(name), DecodeEntities(value));
    }
    i = std::min(h.size(), p + 1);
    // The name is copied because t is moved from on the next line.
    const std::string tag = t.name;
    out.push_back(std::move(t));
    // Inside these four elements markup is not recognised, and everything up to the matching end
    // tag is one body. A value that manages to write "</script>" ends the body early and so alters
    // the shape.
    if (!end_tag && (tag == "script" || tag == "style" || tag == "title" || tag == "textarea")) {
      const std::string close = "</" + tag;
      std::size_t e = i;
      while (e < h.size() && Lower(h.substr(e, close.size())) != close) ++e;
      std::string body(h.substr(i, e - i));
      // References are decoded in title and textarea but not in script and style. The body token
      // is added even when empty, so index 1 exists for every such element.
      if (tag == "title" || tag == "textarea") {
        out.push_back({HtmlToken::kText, "", {}, DecodeEntities(body)});
      } else {
        out.push_back({HtmlToken::kRaw, "", {}, body});
      }
      // i is left on the end tag, which the next round reads as a normal kEnd token.
      i = e;
    }
  }
  flush();
  return out;
}

// The shape of a token list: kinds, tag names and attribute names.
std::string Shape(const std::vector<HtmlToken>& toks) {
  // Text and attribute values are left out, so two renderings of one template compare equal when
  // only the value differs. "<p>abc</p>" gives "[1 p][0 ][2 p]".
  std::string s;
  for (const HtmlToken& t : toks) {
    s += "[" + std::to_string(t.kind) + " " + t.name;
    for (const auto& a : t.attrs) s += " @" + a.first;
    s += "]";
  }
  return s;
}

// ---------------------------------------------------------------- helpers

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it is. "%3C" becomes "<", and
    // "+" is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A JSON string literal's value, or "<not one literal>".
std::string JsonStringValue(const std::string& literal) {
  try {
    // parse() demands that the whole input be one value. Code left behind a string that ended
    // early, as in "a";alert(1), therefore gives the marker and not a partial match.
    nlohmann::json j = nlohmann::json::parse(literal);
    if (j.is_string()) return j.get<std::string>();
  } catch (const std::exception&) {
  }
  return "<not one literal: " + literal + ">";
}

// The inside of a JS string literal with the given quote, as its value.
std::string JsStringValue(const std::string& inner) {
  // All three quote kinds are refused whichever one encloses the literal, because the contexts
  // with different quotes share this helper.
  for (char c : inner) {
    if (c == '\'' || c == '"' || c == '`' || c == '\n' || c == '\r') return "<raw quote or line end in literal>";
  }
  // JSON allows these two characters raw inside a string, so the parse below would not notice
  // them.
  if (inner.find("\xE2\x80\xA8") != std::string::npos || inner.find("\xE2\x80\xA9") != std::string::npos) {
    return "<raw line separator>";
  }
  return JsonStringValue("\"" + inner + "\"");
}

// `s` with `prefix` and `suffix` cut off, or a marker when they are missing.
std::string Between(const std::string& s, std::string_view prefix, std::string_view suffix) {
  // The length test comes first so that prefix and suffix cannot overlap and the subtraction below
  // cannot wrap around.
  if (s.size() < prefix.size() + suffix.size() || s.compare(0, prefix.size(), prefix) != 0 ||
      s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "<" + s + " is not " + std::string(prefix) + "..." + std::string(suffix) + ">";
  }
  return s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
}

bool CssSafe(std::string_view s) {
  for (char c : s) {
    // Bytes outside ASCII are not alphanumeric in the default C locale, so any non-ASCII value
    // counts as not allowed.
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("#%.,-_ ()").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

struct Hostile {
  std::string value;
  std::string repaired;  // the value as it must come out: invalid UTF-8 replaced
  bool bad_scheme;       // must be blocked at the start of a URL
};

const std::vector<Hostile>& HostileValues() {
  // The list mixes tag, quote, scheme, template-syntax, comment, line-end and bad UTF-8 values. In
  // "a\xFF\xC3(b" each bad byte gets its own replacement character and "(" is kept. Literals are
  // split wherever a following "b" would extend a hex escape.
  static const std::vector<Hostile> v = {
      {"</script><script>alert(1)</script>", "</script><script>alert(1)</script>", false},
      {"\" onmouseover=\"alert(1)", "\" onmouseover=\"alert(1)", false},
      {"' onmouseover='alert(1)", "' onmouseover='alert(1)", false},
      {"javascript:alert(1)", "javascript:alert(1)", true},
      {" JaVaScRiPt:alert(1)", " JaVaScRiPt:alert(1)", true},
      {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>", true},
      {"vbscript:x", "vbscript:x", true},
      {"{{ x }}", "{{ x }}", false},
      {"<!--", "<!--", false},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\xE2\x80\xA8" "b\xE2\x80\xA9", false},
      {"a\xFF\xC3(b", "a\xEF\xBF\xBD\xEF\xBF\xBD(b", false},
      {"`${alert(1)}`\\", "`${alert(1)}`\\", false},
      {"x\ny\r\tz", "x\ny\r\tz", false},
  };
  return v;
}

// One context: a template with one output of `x`, the index of the token that
// holds the value, and a check of what that token holds.
struct ContextCase {
  const char* name;
  const char* templ;
  // "<p>{{ x }}</p>" gives start, text and end, so the text is token 1. A value in an attribute is
  // found on the start tag, token 0.
  std::size_t token;
  // Returns "" when `tok` holds `h` correctly, else what is wrong.
  std::function<std::string(const HtmlToken& tok, const Hostile& h)> check;
};

// The empty string means a match, which lets the checks return this result directly. The brackets
// make leading and trailing spaces visible in a failure.
std::string Expect(const std::string& got, const std::string& want) {
  return got == want ? "" : "got [" + got + "] want [" + want + "]";
}

// A value with a bad scheme must be replaced as a whole. Any other value may be percent-encoded
// but must decode to the same bytes. The raw bytes are searched before decoding, since afterwards
// quotes and spaces are legitimately back.
std::string CheckUrl(const std::string& url, const Hostile& h) {
  if (h.bad_scheme) return Expect(url, "#blocked");
  if (url.find_first_of(" \t\n\r\"<>`") != std::string::npos) return "raw special byte in URL: " + url;
  return Expect(PercentDecode(url), h.repaired);
}

const std::vector<ContextCase>& Contexts() {
  // The names are more than labels: those starting with "script" or "onclick" also get the raw
  // line separator check in the test below. Every template holds exactly one output of x.
  static const std::vector<ContextCase> cases = {
      {"html text", "<p>{{ x }}</p>", 1,
       [](const HtmlToken& t, const Hostile& h) { return Expect(t.text, h.repaired); }},
      {"title", "<title>{{ x }}</title>", 1,
       [](const HtmlToken& t, const Hostile& h) { return Expect(t.text, h.repaired); }},
      {"textarea", "<textarea>{{ x }}</textarea>", 1,
       [](const HtmlToken& t, const Hostile& h) { return Expect(t.text, h.repaired); }},
      {"attr double", "<p title=\"{{ x }}\">t</p>", 0,
       [](const HtmlToken& t, const Hostile& h) { return Expect(t.Attr("title"), h.repaired); }},
      {"attr single", "<p title='{{ x }}'>t</p>", 0,
       [](const HtmlToken& t, const Hostile& h) { return Expect(t.Attr("title"), h.repaired); }},
      {"attr unquoted", "<p title={{ x }}>t</p>", 0,
       [](const HtmlToken& t, const Hostile& h) { return Expect(t.Attr("title"), h.repaired); }},
      {"attr after text", "<p class=\"a {{ x }} b\">t</p>", 0,
       [](const HtmlToken& t, const Hostile& h) { return Expect(t.Attr("class"), "a " + h.repaired + " b"); }},
      {"url start", "<a href=\"{{ x }}\">t</a>", 0,
       [](const HtmlToken& t, const Hostile& h) { return CheckUrl(t.Attr("href"), h); }},
      {"url start unquoted", "<a href={{ x }}>t</a>", 0,
       [](const HtmlToken& t, const Hostile& h) { return CheckUrl(t.Attr("href"), h); }},
      {"url src", "<img src='{{ x }}'>", 0,
       [](const HtmlToken& t, const Hostile& h) { return CheckUrl(t.Attr("src"), h); }},
      {"url path", "<a href=\"/u/{{ x }}\">t</a>", 0,
       [](const HtmlToken& t, const Hostile& h) {
         // The literal "/u/" already rules out a scheme, so "javascript:alert(1)" must pass
         // through here instead of being blocked. That is why CheckUrl is not used.
         const std::string rest = Between(t.Attr("href"), "/u/", "");
         if (rest.find_first_of(" \t\n\"<>`") != std::string::npos) return "raw special byte: " + rest;
         return Expect(PercentDecode(rest), h.repaired);
       }},
      {"url query", "<a href=\"/s?q={{ x }}&amp;n=1\">t</a>", 0,
       [](const HtmlToken& t, const Hostile& h) {
         // The template writes "&amp;n=1", but the tokenizer has decoded the attribute by now, so
         // the suffix is "&n=1".
         const std::string rest = Between(t.Attr("href"), "/s?q=", "&n=1");
         // This is stricter than the path case: a raw "&", "=", "+" or "#" could change the
         // parameters, so each must be percent-encoded.
         for (char c : rest) {
           if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("%-._~").find(c) == std::string_view::npos) {
             return "unescaped byte in query: " + rest;
           }
         }
         return Expect(PercentDecode(rest), h.repaired);
       }},
      {"srcset", "<img srcset=\"{{ x }} 2x, /b.png 3x\">", 0,
       [](const HtmlToken& t, const Hostile& h) {
         const std::string v = t.Attr("srcset");
         // In srcset a space ends the address and a comma ends the candidate. If the value kept a
         // raw space, the rest would no longer equal " 2x, /b.png 3x".
         const std::size_t sp = v.find(' ');
         const std::string url = v.substr(0, sp);
         if (url.find(',') != std::string::npos) return "comma in srcset address: " + v;
         if (sp == std::string::npos || v.substr(sp) != " 2x, /b.png 3x") return "srcset changed: " + v;
         return CheckUrl(url, h);
       }},
      {"script code", "<script>var a = {{ x }};</script>", 1,
       [](const HtmlToken& t, const Hostile& h) {
         // In code position the output brings its own quotes, so what stands between the fixed
         // parts must be a complete JSON string. In the quoted cases the template supplies the
         // quotes and JsStringValue adds them back for parsing.
         return Expect(JsonStringValue(Between(t.text, "var a = ", ";")), h.repaired);
       }},
      {"script double-quoted", "<script>var a = \"{{ x }}\";</script>", 1,
       [](const HtmlToken& t, const Hostile& h) {
         return Expect(JsStringValue(Between(t.text, "var a = \"", "\";")), h.repaired);
       }},
      {"script single-quoted", "<script>var a = '{{ x }}';</script>", 1,
       [](const HtmlToken& t, const Hostile& h) {
         return Expect(JsStringValue(Between(t.text, "var a = '", "';")), h.repaired);
       }},
      {"script template literal", "<script>var a = `{{ x }}`;</script>", 1,
       [](const HtmlToken& t, const Hostile& h) {
         const std::string inner = Between(t.text, "var a = `", "`;");
         // In a template literal "${" starts code even though no quote has been closed. The test
         // also refuses a lone brace, so "{{ x }}" must arrive with its braces escaped.
         if (inner.find("${") != std::string::npos || inner.find('{') != std::string::npos) return "substitution: " + inner;
         return Expect(JsStringValue(inner), h.repaired);
       }},
      {"script after regex", "<script>var r = /'\"`/g; var a = {{ x }};</script>", 1,
       [](const HtmlToken& t, const Hostile& h) {
         // The regular expression holds all three quote characters. If one were taken for the
         // start of a string, x would be escaped as string content without quotes and the JSON
         // parse would fail.
         return Expect(JsonStringValue(Between(t.text, "var r = /'\"`/g; var a = ", ";")), h.repaired);
       }},
      {"script after comments", "<script>// it's\n/* \"x */ var a = {{ x }};</script>", 1,
       [](const HtmlToken& t, const Hostile& h) {
         return Expect(JsonStringValue(Between(t.text, "// it's\n/* \"x */ var a = ", ";")), h.repaired);
       }},
      {"script line comment", "<script>// {{ x }}\nvar b = 1;</script>", 1,
       [](const HtmlToken& t, const Hostile&) { return Expect(t.text, "// \nvar b = 1;"); }},
      {"script block comment", "<script>/* {{ x }} */var b = 1;</script>", 1,
       [](const HtmlToken& t, const Hostile&) { return Expect(t.text, "/*  */var b = 1;"); }},
      {"script template substitution", "<script>var a = `p${ {{ x }} }s`;</script>", 1,
       [](const HtmlToken& t, const Hostile& h) {
         // Between "${" and "}" the script is code again, although a template literal surrounds
         // it, so a quoted JSON string is expected.
         return Expect(JsonStringValue(Between(t.text, "var a = `p${ ", " }s`;")), h.repaired);
       }},
      {"onclick code", "<button onclick=\"f({{ x }})\">b</button>", 0,
       [](const HtmlToken& t, const Hostile& h) {
         // Attr returns the decoded attribute, which is what a browser would run. The check thus
         // covers the script escaping, while the shape comparison covers the HTML escaping around
         // it.
         return Expect(JsonStringValue(Between(t.Attr("onclick"), "f(", ")")), h.repaired);
       }},
      {"onclick string", "<button onclick=\"f('{{ x }}')\">b</button>", 0,
       [](const HtmlToken& t, const Hostile& h) {
         return Expect(JsStringValue(Between(t.Attr("onclick"), "f('", "')")), h.repaired);
       }},
      {"onclick string by reference", "<button onclick=\"f(&#39;{{ x }}&#39;)\">b</button>", 0,
       [](const HtmlToken& t, const Hostile& h) {
         // The quotes are written as &#39; in the template. The context has to be worked out from
         // the decoded quote, or x would be treated as code.
         return Expect(JsStringValue(Between(t.Attr("onclick"), "f('", "')")), h.repaired);
       }},
      {"onclick unquoted", "<button onclick=f({{ x }})>b</button>", 0,
       [](const HtmlToken& t, const Hostile& h) {
         // Without quotes a raw space would end the attribute, and the closing ")" expected here
         // would be lost.
         return Expect(JsonStringValue(Between(t.Attr("onclick"), "f(", ")")), h.repaired);
       }},
      {"style body", "<style>p { color: {{ x }}; }</style>", 1,
       [](const HtmlToken& t, const Hostile& h) {
         const std::string v = Between(t.text, "p { color: ", "; }");
         // Every value in HostileValues has at least one byte outside the allowed set, so with the
         // present list the placeholder is what is compared.
         return CssSafe(h.repaired) ? Expect(v, h.repaired) : Expect(v, "zNotSafe");
       }},
      {"style attr", "<p style=\"color: {{ x }}\">t</p>", 0,
       [](const HtmlToken& t, const Hostile& h) {
         const std::string v = Between(t.Attr("style"), "color: ", "");
         return CssSafe(h.repaired) ? Expect(v, h.repaired) : Expect(v, "zNotSafe");
       }},
      {"html comment", "<!-- {{ x }} --><p>t</p>", 0,
       [](const HtmlToken& t, const Hostile&) { return Expect(t.text, "  "); }},
      {"markup inside textarea is text", "<textarea><a href=\"{{ x }}\"></textarea>", 1,
       [](const HtmlToken& t, const Hostile& h) { return Expect(t.text, "<a href=\"" + h.repaired + "\">"); }},
  };
  return cases;
}

TEST(TemplateContextTest, HostileValuesStayInsideEveryContext) {
  for (const ContextCase& c : Contexts()) {
    auto set = Set::Parse({{"t.html", c.templ}}, {});
    ASSERT_TRUE(set.ok()) << c.name << ": " << set.error().message;
    // The harmless rendering sets the expected shape for this context, and every hostile value
    // must then produce the same one.
    auto benign = (*set)->Render("t.html", nlohmann::json{{"x", "abc"}});
    ASSERT_TRUE(benign.ok()) << c.name;
    const std::vector<HtmlToken> want = Tokenize(*benign);
    // This bound also covers got[c.token] further down, because the shapes are asserted equal
    // before that index is used.
    ASSERT_LT(c.token, want.size()) << c.name << ": " << *benign;
    for (const Hostile& h : HostileValues()) {
      auto out = (*set)->Render("t.html", nlohmann::json{{"x", h.value}});
      ASSERT_TRUE(out.ok()) << c.name;
      const std::vector<HtmlToken> got = Tokenize(*out);
      ASSERT_EQ(Shape(got), Shape(want)) << c.name << " with [" << h.value << "]\n  output: " << *out;
      EXPECT_EQ(c.check(got[c.token], h), "") << c.name << " with [" << h.value << "]\n  output: " << *out;
      // Nothing but the value's own bytes, valid UTF-8, and no raw line separator in scripts.
      EXPECT_EQ(out->find("\xFF"), std::string::npos) << c.name;
      // find() returning 0 means the name starts with the word, which picks the script and onclick
      // contexts.
      if (std::string_view(c.name).find("script") == 0 || std::string_view(c.name).find("onclick") == 0) {
        EXPECT_EQ(out->find("\xE2\x80\xA8"), std::string::npos) << c.name << ": " << *out;
      }
    }
  }
}

TEST(TemplateContextTest, NonStringValuesInEveryContext) {
  // Numbers, booleans, null, lists and maps: printed forms, JSON in scripts.
  const nlohmann::json values = {{"n", 42}, {"f", -1.5}, {"b", true}, {"z", nullptr}, {"l", {1, "</"}},
                                 {"m", {{"k", "<v>"}}}};
  // The same values go to HTML text, script code, a quoted script string and attributes. Null
  // prints as nothing in text but as null in code. The list is printed as JSON in both places, and
  // in HTML its quotes are escaped once more.
  auto set = Set::Parse({{"t.html",
                          "<p>{{ n }} {{ f }} {{ b }} [{{ z }}] {{ l }}</p>"
                          "<script>f({{ n }}, {{ f }}, {{ b }}, {{ z }}, {{ l }}, {{ m }}, '{{ n }}');</script>"
                          "<a href=\"/x?n={{ n }}\" data-b=\"{{ b }}\">x</a>"}},
                        {});
  ASSERT_TRUE(set.ok()) << set.error().message;
  auto out = (*set)->Render("t.html", values);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "<p>42 -1.5 true [] [1,&#34;\\u003c/&#34;]</p>"
            "<script>f(42, -1.5, true, null, [1,\"\\u003c/\"], {\"k\":\"\\u003cv\\u003e\"}, '42');</script>"
            "<a href=\"/x?n=42\" data-b=\"true\">x</a>");
}

TEST(TemplateContextTest, TrustedValuesPassOnlyInTheirOwnContext) {
  FunctionTable f;
  // The argument is read without a count check, so templates have to pass exactly the value to
  // wrap.
  f["html"] = [](std::span<const Value> a) -> Result<Value> { return Value::Html(a[0].Text()); };
  f["script"] = [](std::span<const Value> a) -> Result<Value> { return Value::Script(a[0].Text()); };
  auto set = Set::Parse({{"t.html",
                          "<div>{{ html(h) }}</div>"
                          "<p title=\"{{ html(h) }}\"></p>"
                          "<title>{{ html(h) }}</title>"
                          "<script>var a = {{ html(h) }}; var b = {{ script(s) }}; var c = '{{ script(s) }}';</script>"
                          "<button onclick=\"g({{ script(s) }})\"></button>"
                          "<div>{{ script(s) }}</div>"
                          "<a href=\"{{ html(u) }}\"></a>"}},
                        f);
  ASSERT_TRUE(set.ok()) << set.error().message;
  const nlohmann::json data = {{"h", "<b>bold</b>"}, {"s", "{\"k\":\"v\"}"}, {"u", "javascript:x"}};
  auto out = (*set)->Render("t.html", data);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out,
            "<div><b>bold</b></div>"
            "<p title=\"&lt;b&gt;bold&lt;/b&gt;\"></p>"
            "<title>&lt;b&gt;bold&lt;/b&gt;</title>"
            "<script>var a = \"\\u003cb\\u003ebold\\u003c/b\\u003e\"; var b = {\"k\":\"v\"}; "
            "var c = '{\\u0022k\\u0022:\\u0022v\\u0022}';</script>"
            "<button onclick=\"g({&#34;k&#34;:&#34;v&#34;})\"></button>"
            "<div>{&#34;k&#34;:&#34;v&#34;}</div>"
            "<a href=\"#blocked\"></a>");
  // Data can never make a trusted value: a string that looks like markup is text.
  auto plain = (*set)->Render("t.html", nlohmann::json{{"h", "x"}, {"s", "1"}, {"u", "/"}});
  ASSERT_TRUE(plain.ok());
}

TEST(TemplateContextTest, IncludedTemplateIsEscapedForWhereItStands) {
  const std::vector<SourceFile> files = {
      {"page.html",
       "<p>{% include \"v\" %}</p><a href=\"{% include \"v\" %}\" title='{% include \"v\" %}'></a>"
       "<script>var a = {% include \"v\" %}; var s = \"{% include \"v\" %}\";</script>"},
      {"v.html", "{% define \"v\" %}{{ x }}{% enddefine %}"},
  };
  auto set = Set::Parse(files, {});
  ASSERT_TRUE(set.ok()) << set.error().message;
  auto out = (*set)->Render("page.html", nlohmann::json{{"x", "javascript:'<x>'"}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "<p>javascript:&#39;&lt;x&gt;&#39;</p><a href=\"#blocked\" title='javascript:&#39;&lt;x&gt;&#39;'></a>"
            "<script>var a = \"javascript:'\\u003cx\\u003e'\"; var s = \"javascript:\\u0027\\u003cx\\u003e\\u0027\";"
            "</script>");
}

TEST(TemplateContextTest, TemplateThatOnlyWorksInsideAScriptIsIncludable) {
  // Read as a script, "a<b" is a comparison; read as HTML, "<b" would open a tag around the
  // output. The definition makes sense only in the place that includes it.
  const std::vector<SourceFile> files = {
      {"page.html", "<script>{% include \"cmp\" %}</script>"},
      {"parts.html", "{% define \"cmp\" %}if (a<b) { y = {{ x }}; }{% enddefine %}"},
  };
  auto set = Set::Parse(files, {});
  ASSERT_TRUE(set.ok()) << set.error().message;
  auto out = (*set)->Render("page.html", nlohmann::json{{"x", 1}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "<script>if (a<b) { y = 1; }</script>");
  // Parsing the set succeeded, so the refusal comes only when "cmp" itself is asked for as a page.
  auto alone = (*set)->Render("cmp", nlohmann::json::object());
  ASSERT_FALSE(alone.ok());
  EXPECT_NE(alone.error().message.find("cannot be rendered as a page"), std::string::npos) << alone.error().message;
}

TEST(TemplateContextTest, AcceptedBranchesAndLoops) {
  struct Case {
    const char* templ;
    nlohmann::json data;
    const char* want;
  };
  // Branches are accepted when they leave the same context behind. After "/a" or "/b" both paths
  // are in a URL path, so the "?q=" that follows starts a query and "a b&c" becomes "a%20b%26c".
  // In the nested template literal the braces of {c: 1} must be counted, or the substitution would
  // seem to end early and the later string would be escaped wrongly.
  const Case cases[] = {
      {"<input type=checkbox {% if c %}checked{% endif %}>", {{"c", true}}, "<input type=checkbox checked>"},
      {"<option {% if c %}selected {% endif %}value=\"{{ v }}\">", {{"c", false}, {"v", "\""}},
       "<option value=\"&#34;\">"},
      {"<a href=\"{% if u %}{{ u }}{% else %}/home{% endif %}\">", {{"u", "javascript:1"}}, "<a href=\"#blocked\">"},
      {"<a href=\"{% if a %}/a{% else %}/b{% endif %}?q={{ q }}\">", {{"a", true}, {"q", "a b&c"}},
       "<a href=\"/a?q=a%20b%26c\">"},
      {"<script>var x = {% if a %}1{% else %}{{ y }}{% endif %}; var s = '{{ s }}';</script>",
       {{"a", false}, {"y", "'"}, {"s", "'"}}, "<script>var x = \"'\"; var s = '\\u0027';</script>"},
      {"<script>{% for r in rows %}f({{ r }});{% endfor %}</script>", {{"rows", {1, 2}}}, "<script>f(1);f(2);</script>"},
      {"<ul>{% for r in rows %}<li class=\"{% if loop.first %}first{% endif %}\">{{ r }}</li>{% endfor %}</ul>",
       {{"rows", {"<"}}}, "<ul><li class=\"first\">&lt;</li></ul>"},
      {"<a href=\"mailto:{{ e }}\">", {{"e", "a@b.c?subject=<x>"}}, "<a href=\"mailto:a@b.c?subject=%3Cx%3E\">"},
      {"<a href=\"HTTPS://x/{{ p }}\">", {{"p", "a b"}}, "<a href=\"HTTPS://x/a%20b\">"},
      {"<a href=\"{{ base }}/x\">", {{"base", "https://h"}}, "<a href=\"https://h/x\">"},
      {"<a href=\"?page={{ n }}#{{ frag }}\">", {{"n", 2}, {"frag", "a b"}}, "<a href=\"?page=2#a%20b\">"},
      {"<script>var t = `a ${ b ? `x${ {{ v }} }` : {c: 1} } z`; var s = \"{{ v }}\";</script>", {{"v", "\""}},
       "<script>var t = `a ${ b ? `x${ \"\\\"\" }` : {c: 1} } z`; var s = \"\\u0022\";</script>"},
      {"<script>x = a / 2; y = {{ v }}; if (/\"/.test(s)) {}</script>", {{"v", 1}},
       "<script>x = a / 2; y = 1; if (/\"/.test(s)) {}</script>"},
      {"<script>return /'/.test(s) ? {{ v }} : 0</script>", {{"v", "x"}}, "<script>return /'/.test(s) ? \"x\" : 0</script>"},
      {"<p>{% for k, v in m %}{{ k }}{% else %}-{% endfor %}</p>", {{"m", nlohmann::json::object()}}, "<p>-</p>"},
  };
  for (const Case& c : cases) {
    auto set = Set::Parse({{"t.html", c.templ}}, {});
    ASSERT_TRUE(set.ok()) << c.templ << "\n" << set.error().message;
    auto out = (*set)->Render("t.html", c.data);
    ASSERT_TRUE(out.ok()) << c.templ;
    EXPECT_EQ(*out, c.want) << c.templ;
  }
}

TEST(TemplateContextTest, RefusedContextsNameFileAndLine) {
  struct Case {
    const char* templ;
    const char* want;
  };
  // Entries starting with "t.html:N:" also fix the reported line. For a branch or loop that is the
  // line of the opening {% if %} or {% for %}, not the place where the contexts part. The scheme
  // cases are judged after decoding: &#106; is "j", and URL parsing drops the tab that &#x09;
  // stands for.
  const Case cases[] = {
      {"<div {{ x }}>", "t.html:1: an output inside a tag"},
      {"<div\n class=\"a\" {{ x }}>", "t.html:2: an output inside a tag"},
      {"<div cl{{ x }}=1>", "an output inside a tag"},
      {"<{{ x }}>", "right after \"<\""},
      {"<di{{ x }}>", "inside a tag name"},
      {"</{{ x }}>", "right after \"<\""},
      {"<script>var r = /a{{ x }}/;</script>", "regular expression"},
      {"<script>var r = a /{{ x }};</script>", "right after \"/\""},
      {"<script></scr{{ x }}</script>", "part of an end tag"},
      {"<style></sty{{ x }}</style>", "part of an end tag"},
      {"<iframe srcdoc=\"{{ x }}\"></iframe>", "srcdoc"},
      {"<a href=\"javascript:{{ x }}\">", "scheme"},
      {"<a href=\" JavaScript:f({{ x }})\">", "scheme"},
      {"<a href=\"&#106;avascript:{{ x }}\">", "scheme"},
      {"<a href=\"java&#x09;script:{{ x }}\">", "scheme"},
      {"<a href=\"data:text/html,{{ x }}\">", "scheme"},
      {"<a href=\"{{ x }}:{{ y }}\">", "after an output that may have made the scheme"},
      {"<a onclick=\"f(&#3{{ x }})\">", "unfinished character reference"},
      {"<p>\n{% if a %}<a href=\"{% endif %}x\">", "t.html:2: this {% if %} changes the context"},
      {"{% if a %}\n<script>{% else %}<p>{% endif %}</script>", "t.html:1: the branches of this {% if %} end in"},
      {"<p>{% for r in rows %}<b>{{ r }}<i {% endfor %}</p>", "t.html:1: the body of this {% for %}"},
      {"<script>{% for r in rows %}'{% endfor %}</script>", "the body of this {% for %}"},
      {"<a href=\"{% if a %}?{% endif %}{{ x }}\">", "changes the context when its condition holds"},
      {"<script>{% if a %}}{% endif %} / 2</script>", "could start a division or a regular expression"},
      {"<script>x = 1", "the file ends inside a <script> body"},
      {"<p title=\"", "the file ends inside a double-quoted attribute value"},
      {"<!-- x", "ends inside an HTML comment"},
      {"<script>var s = `${`${`${`${`${", "nest too deeply"},
  };
  for (const Case& c : cases) {
    auto set = Set::Parse({{"t.html", c.templ}}, {});
    // The refusal comes from Parse, before there is any data, so it cannot depend on which values
    // or branches a page later uses.
    ASSERT_FALSE(set.ok()) << "accepted: " << c.templ;
    EXPECT_NE(set.error().message.find(c.want), std::string::npos) << c.templ << "\n  error: " << set.error().message;
  }
}

TEST(TemplateContextTest, IncludeInARefusedContextNamesTheIncludeSite) {
  const std::vector<SourceFile> files = {
      {"page.html", "<p>ok</p>\n<div {% include \"attrs\" %}>"},
      {"parts.html", "{% define \"attrs\" %}{{ x }}{% enddefine %}"},
  };
  auto set = Set::Parse(files, {});
  ASSERT_FALSE(set.ok());
  // The output stands in parts.html but is refused only because of where it is included, so the
  // message has to name both places.
  EXPECT_NE(set.error().message.find("parts.html:1:"), std::string::npos) << set.error().message;
  EXPECT_NE(set.error().message.find("included at page.html:2"), std::string::npos) << set.error().message;
}

TEST(TemplateContextTest, IncludeThatChangesContextCarriesItOn) {
  const std::vector<SourceFile> files = {
      {"page.html", "{% include \"open.html\" %}{{ x }}</script>"},
      {"open.html", "<script>var a = "},
  };
  auto set = Set::Parse(files, {});
  // "open.html" is a file: it must end in HTML text.
  ASSERT_FALSE(set.ok());
  EXPECT_NE(set.error().message.find("open.html: the file ends inside a <script> body"), std::string::npos)
      << set.error().message;
  // As a {% define %} the same opening may end inside the script. The context reached there
  // continues after the include, so x in page.html is written as a JSON string although page.html
  // itself never opens the script.
  const std::vector<SourceFile> defined = {
      {"page.html", "{% include \"open\" %}{{ x }};</script>"},
      {"parts.html", "{% define \"open\" %}<script>var a = {% enddefine %}"},
  };
  auto ok = Set::Parse(defined, {});
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  auto out = (*ok)->Render("page.html", nlohmann::json{{"x", "</script>"}});
  ASSERT_TRUE(out.ok());
  // The escaped "<" keeps the value from forming an end tag, so the only "</script>" is the one in
  // page.html.
  EXPECT_EQ(*out, "<script>var a = \"\\u003c/script\\u003e\";</script>");
}

}  // namespace
}  // namespace quendal::tmpl
