// The shipped language packs hold every key the program and its templates
// use, with a non-empty text in every pack. Runs from the repository root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "infra/i18n/catalogue.h"
#include "infra/i18n/i18n_testing.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

// Keys the code builds at run time, which no scan can find. The language
// menu keys ("lang_" + code) of the shipped packs are added by the test.
const std::vector<std::string> kRuntimeKeys = {};

// Where a key is used, for the failure message.
using KeyUses = std::map<std::string, std::set<std::string>>;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Plain ASCII ranges, so the bytes of other UTF-8 characters do not count as identifier
// characters. Digits do, which makes a number come out as a kIdent token.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ---- C++ sources: a small tokenizer that knows comments and literals ----

struct Token {
  enum Kind { kIdent, kString, kPunct } kind;
  std::string text;
};

// One pass with i as the cursor. Comments leave no token. A block comment or raw string without an
// end stops the scan, and the tokens found so far are returned.
std::vector<Token> TokenizeCpp(const std::string& s) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  auto read_quoted = [&](char quote) {
    std::string value;
    ++i;  // opening quote
    while (i < s.size() && s[i] != quote && s[i] != '\n') {
      // Only the backslash is dropped: \" gives a quote, but \n gives the letter n. The value
      // serves to compare keys and is not the literal's true text.
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      value.push_back(s[i]);
      ++i;
    }
    ++i;  // closing quote
    return value;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      i = s.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      i = s.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (c == '"') {
      tokens.push_back({Token::kString, read_quoted('"')});
    } else if (c == '\'' && (i == 0 || !IsIdentChar(s[i - 1]))) {
      read_quoted('\'');  // a character literal (not a digit separator)
      tokens.push_back({Token::kPunct, "'"});
    } else if (IsIdentChar(c)) {
      std::size_t j = i;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      std::string word = s.substr(i, j - i);
      i = j;
      // Raw string literals: R"delim( ... )delim" with an optional prefix.
      if (i < s.size() && s[i] == '"' && !word.empty() && word.back() == 'R' &&
          (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
        const std::size_t open = s.find('(', i);
        if (open == std::string::npos) break;
        // For R"x(...)x" the text looked for is )x", so quotes and parentheses inside do not end
        // the literal.
        const std::string close = ")" + s.substr(i + 1, open - i - 1) + "\"";
        const std::size_t end = s.find(close, open);
        if (end == std::string::npos) break;
        // The whole body becomes one string token, so calls written inside it are not found.
        tokens.push_back({Token::kString, s.substr(open + 1, end - open - 1)});
        i = end + close.size();
        continue;
      }
      tokens.push_back({Token::kIdent, std::move(word)});
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else {
      // The quote in 1'000 lands here, between the words 1 and 000. Read as the start of a
      // character literal it would swallow the rest of the line, calls included.
      tokens.push_back({Token::kPunct, std::string(1, c)});
      ++i;
    }
  }
  return tokens;
}

// False for an index past the end, so callers may look ahead without a bounds check of their own.
bool Is(const std::vector<Token>& t, std::size_t i, Token::Kind kind, const char* text = nullptr) {
  return i < t.size() && t[i].kind == kind && (text == nullptr || t[i].text == text);
}

// A literal argument that is the whole argument (followed by "," or ")").
bool LiteralArg(const std::vector<Token>& t, std::size_t i) {
  // In T("joined" "literal") a string follows the string, so neither piece is taken for a key.
  return Is(t, i, Token::kString) && (Is(t, i + 1, Token::kPunct, ",") || Is(t, i + 1, Token::kPunct, ")"));
}

void ScanCpp(const std::string& file, const std::string& source, KeyUses& uses) {
  const std::vector<Token> t = TokenizeCpp(source);
  for (std::size_t i = 0; i + 2 < t.size(); ++i) {
    if (t[i].kind != Token::kIdent || !Is(t, i + 1, Token::kPunct, "(")) continue;
    const std::string& name = t[i].text;
    if (name == "T" || name == "Tf") {
      if (LiteralArg(t, i + 2)) uses[t[i + 2].text].insert(file);
    } else if (name == "Tp" || name == "Tpf") {
      // The first literal names a file, the second is the key: in Tp("admin/settings", "page.key")
      // they are tokens i + 2 and i + 4.
      if (LiteralArg(t, i + 2) && Is(t, i + 3, Token::kPunct, ",") && LiteralArg(t, i + 4)) {
        uses[t[i + 4].text].insert(file);
      }
    } else if (name == "TLocale") {
      // Skip the first argument, whatever it is, to the first top-level comma.
      int depth = 0;
      // In TLocale(Pick(x, y), "locale.key") the comma inside Pick stands at depth 1 and is passed
      // over; the next one, at depth 0, ends the argument. A closing bracket at depth 0 ends the
      // call instead, and no key is recorded.
      std::size_t j = i + 2;
      for (; j < t.size(); ++j) {
        if (t[j].kind != Token::kPunct) continue;
        if (t[j].text == "(" || t[j].text == "[" || t[j].text == "{") ++depth;
        if (t[j].text == ")" || t[j].text == "]" || t[j].text == "}") {
          if (depth == 0) break;
          --depth;
        }
        if (t[j].text == "," && depth == 0) break;
      }
      if (Is(t, j, Token::kPunct, ",") && LiteralArg(t, j + 1)) uses[t[j + 1].text].insert(file);
    }
  }
}

// ---- Templates: T "key", T("key"), Tp "file" "key", ... ----

// A quoted literal ("..." or `...`) at s[i], after blanks and an optional
// "(" or ","; moves i past it.
bool ReadTemplateLiteral(const std::string& s, std::size_t& i, std::string& out) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '(' || s[i] == ',')) ++i;
  if (i >= s.size() || (s[i] != '"' && s[i] != '`')) return false;
  const char quote = s[i++];
  out.clear();
  while (i < s.size() && s[i] != quote) {
    // A backslash escapes only inside double quotes; between back-quotes it is an ordinary
    // character.
    if (quote == '"' && s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i++]);
  }
  if (i >= s.size()) return false;
  ++i;
  return true;
}

void ScanTemplate(const std::string& file, const std::string& s, KeyUses& uses) {
  for (std::size_t i = 0; i < s.size();) {
    // A word starts only where neither an identifier character nor a dot stands before it, so the
    // field access .T "field" is not taken for a call.
    if (!IsIdentChar(s[i]) || (i > 0 && (IsIdentChar(s[i - 1]) || s[i - 1] == '.'))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && IsIdentChar(s[j])) ++j;
    const std::string name = s.substr(i, j - i);
    i = j;
    std::string first;
    std::string second;
    if (name == "T" || name == "Tf") {
      if (ReadTemplateLiteral(s, j, first)) uses[first].insert(file);
    } else if (name == "Tp" || name == "Tpf") {
      // The second read goes on from where the first left j, so the order of the two matters.
      if (ReadTemplateLiteral(s, j, first) && ReadTemplateLiteral(s, j, second)) uses[second].insert(file);
    }
  }
}

KeyUses ScanTree(const fs::path& dir, const std::string& extension, bool templates) {
  KeyUses uses;
  // A missing directory gives no uses and no error; the caller has to check that something was
  // found.
  if (!fs::exists(dir)) return uses;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != extension) continue;
    const std::string source = Slurp(entry.path());
    const std::string name = entry.path().generic_string();
    if (templates) {
      ScanTemplate(name, source, uses);
    } else {
      ScanCpp(name, source, uses);
    }
  }
  return uses;
}

TEST(I18nKeys, TheScannersFindCallsAndSkipCommentsAndOtherLiterals) {
  KeyUses cpp;
  ScanCpp("x.cpp", R"cpp(
    // T("in.comment")
    /* Tf("in.block", 1) */
    auto a = T("plain.key");
    auto b = Tf( "fmt.key" , n);
    auto c = Tp("admin/settings", "page.key");
    auto d = TLocale(Pick(x, y), "locale.key");
    auto e = T(runtime_key);
    auto f = T("joined" "literal");
    auto g = "T(\"inside.string\")";
    char q = '"'; auto h = T("after.char");
    int n = 1'000; auto k = T("after.separator");
    auto r = R"x(T("in.raw"))x"; auto m = Tpf("f", "tpf.key", 2);
  )cpp",
          cpp);
  std::set<std::string> found;
  for (const auto& [key, files] : cpp) found.insert(key);
  // Comparing whole sets catches both a missed call and a key wrongly taken from a comment, a
  // string or a raw literal.
  EXPECT_EQ(found, (std::set<std::string>{"plain.key", "fmt.key", "page.key", "locale.key", "after.char",
                                          "after.separator", "tpf.key"}));

  KeyUses html;
  ScanTemplate("x.html", R"(<p>{{T "tpl.key"}} {{ Tf "tpl.fmt" .N }} {{Tp "user/sites" `tpl.page`}}</p>
    <a href="https://x.example/">AT&T {{.T "field"}}</a> {{T("tpl.call")}})",
               html);
  found.clear();
  for (const auto& [key, files] : html) found.insert(key);
  // AT&T holds a T as a word of its own, but {{ follows the blank instead of a quote, so nothing
  // is recorded for it.
  EXPECT_EQ(found, (std::set<std::string>{"tpl.key", "tpl.fmt", "tpl.page", "tpl.call"}));
}

TEST(I18nKeys, EveryUsedKeyIsInEveryShippedPack) {
  ASSERT_TRUE(fs::is_directory("src") && fs::is_directory("language"))
      << "run from the repository root (working directory " << fs::current_path() << ")";

  KeyUses uses = ScanTree("src", ".cpp", false);
  for (auto& [key, files] : ScanTree("template/default", ".html", true)) uses[key].insert(files.begin(), files.end());
  for (const std::string& key : kRuntimeKeys) uses[key].insert("(run time)");
  // An empty scan would leave the loops below with only the menu and label keys, and the test
  // could pass without having checked a single call.
  ASSERT_FALSE(uses.empty());

  // Language state is shared by the whole process, so leftovers of an earlier test are dropped
  // before the shipped packs are loaded.
  ResetLocalesForTesting();
  SetLanguageDir("language");
  const Status st = InitLocales();
  ASSERT_TRUE(st.ok()) << st.error().message;
  const std::vector<std::string> codes = SupportedLocales();
  ASSERT_GE(codes.size(), 2u);
  for (const std::string& code : codes) uses[LocaleLabelKey(code)].insert("(language menus)");
  uses["lang.pack.label"].insert("(pack names)");

  const LocaleStatePtr state = CurrentLocaleState();
  for (const std::string& code : codes) {
    // The codes come from the directories on disk, so a pack that failed to load is still listed;
    // this stops before its catalogue is read.
    ASSERT_TRUE(LocaleAvailable(code)) << code << " did not load";
    const Catalogue* catalogue = state->Flat(code);
    for (const auto& [key, files] : uses) {
      EXPECT_NE(FindText(catalogue, key), nullptr)
          << "pack " << code << " lacks a text for \"" << key << "\" (used in " << *files.begin() << ")";
    }
  }
  // A failed ASSERT returns before this line, so the reset at the start of each test is needed as
  // well.
  ResetLocalesForTesting();
}

TEST(I18nKeys, ShippedPacksHoldTheSameKeys) {
  ResetLocalesForTesting();
  SetLanguageDir("language");
  ASSERT_TRUE(InitLocales().ok());
  const LocaleStatePtr state = CurrentLocaleState();
  const std::vector<std::string> codes = SupportedLocales();
  for (const std::string& a : codes) {
    // Both orders of each pair are needed: looking up the keys of a in b finds what b lacks, not
    // what a lacks.
    for (const std::string& b : codes) {
      if (a == b) continue;
      for (const auto& [key, text] : *state->Flat(a)) {
        EXPECT_NE(FindText(state->Flat(b), key), nullptr) << "\"" << key << "\" is in " << a << " but not in " << b;
      }
    }
  }
  ResetLocalesForTesting();
}

}  // namespace
}  // namespace quendal
