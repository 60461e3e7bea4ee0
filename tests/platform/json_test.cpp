/*
 * Exercises JSON writing through the Dump functions and reading through ParseObject and
 * ObjectReader. The writing tests mainly compare whole output strings, which pins key order,
 * spacing and escapes together. In the reading tests ParseObject fills a reader under a byte
 * limit, and Field then copies one key at a time into a target. Field's result says whether a
 * non-null value was read, while type and range failures gather in the reader, so the tests check
 * ok() after the reads.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quendal::json {
namespace {

using nlohmann::ordered_json;

// ---- Writing ----

TEST(JsonDump, EscapesHtmlCharactersAndSeparatorsButNotSlash) {
  // The third sequence, U+2027, shares its first two bytes with U+2028 and U+2029. It must come
  // out raw, so an escaper that looked only at E2 80 would fail here.
  const nlohmann::json v = {{"m", "<b>a&b</b> \xE2\x80\xA8 \xE2\x80\xA9 \xE2\x80\xA7 </x>"}};
  EXPECT_EQ(Dump(v), R"({"m":"\u003cb\u003ea\u0026b\u003c/b\u003e \u2028 \u2029 )"
                     "\xE2\x80\xA7"
                     R"( \u003c/x\u003e"})");
}

TEST(JsonDump, SortsObjectKeysByBytesAndIsCompact) {
  // Byte order puts "Z" (0x5A) before "a" (0x61), where an order that ignores case would put it
  // last. The list {3, 1} becomes an array and keeps its own order.
  const nlohmann::json v = {{"success", true}, {"b", {3, 1}}, {"Z", nullptr}, {"a", 1.5}};
  EXPECT_EQ(Dump(v), R"({"Z":null,"a":1.5,"b":[3,1],"success":true})");
}

TEST(JsonDump, OrderedKeepsInsertionOrder) {
  ordered_json v;
  // Sorted output would start with "content", so this key order tells the two dump functions
  // apart.
  v["id"] = 7;
  v["content"] = "x<y";
  v["created_at"] = 1;
  EXPECT_EQ(DumpOrdered(v), R"({"id":7,"content":"x\u003cy","created_at":1})");
}

TEST(JsonDump, InvalidUtf8IsReplacedNeverThrown) {
  // C3 opens a two-byte sequence but "(" cannot continue it, so only C3 is replaced and "("
  // survives. ED A0 80 would encode a surrogate, which UTF-8 forbids.
  const nlohmann::json v = {{"ok\xFFkey", "a\xC3(b\xED\xA0\x80"}};
  std::string out;
  // nlohmann's dump() throws on invalid UTF-8 under its default error handler, so Dump has to
  // choose another way.
  ASSERT_NO_THROW(out = Dump(v));
  EXPECT_EQ(out.find('\xFF'), std::string::npos);
  EXPECT_NE(out.find("ok\xEF\xBF\xBDkey"), std::string::npos) << out;
  EXPECT_NE(out.find("a\xEF\xBF\xBD(b"), std::string::npos) << out;
  // The output is valid JSON again.
  EXPECT_TRUE(Parse(out).ok());
}

TEST(JsonDump, ControlCharactersAndQuotesStayEscaped) {
  const nlohmann::json v = std::string("q\"\\\n\x01");
  EXPECT_EQ(Dump(v), R"("q\"\\\n\u0001")");
}

TEST(JsonDump, IndentedUsesTwoSpacesAndEndsWithNewline) {
  // The empty object is spelled out because a bare {} in this list would become null.
  const nlohmann::json v = {{"b", {1, 2}}, {"a", {{"x", "<"}}}, {"e", nlohmann::json::object()}};
  EXPECT_EQ(DumpIndented(v),
            "{\n  \"a\": {\n    \"x\": \"\\u003c\"\n  },\n  \"b\": [\n    1,\n    2\n  ],\n  \"e\": {}\n}\n");
  ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(DumpIndentedOrdered(o), "{\n  \"z\": 1,\n  \"a\": 2\n}\n");
}

// ---- Reading ----

struct Login {
  // The defaults differ from what an empty or zero value would store, so a test can tell an
  // untouched field from an overwritten one.
  std::string username = "keep";
  bool remember = false;
  int64_t count = -1;
  std::vector<int64_t> ids;
};

TEST(JsonReader, ReadsFieldsByExactOrCaseInsensitiveKey) {
  ObjectReader r;
  ASSERT_TRUE(ParseObject(R"({"USERNAME":"ann","Remember":true,"ids":[1,2,3],"unknown":{"x":1}})", 1024, r).ok());
  Login rec;
  EXPECT_TRUE(r.Field("username", rec.username));
  EXPECT_TRUE(r.Field("remember", rec.remember));
  EXPECT_TRUE(r.Field("ids", rec.ids));
  EXPECT_FALSE(r.Field("count", rec.count));  // absent: untouched
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rec.username, "ann");
  EXPECT_TRUE(rec.remember);
  EXPECT_EQ(rec.ids, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(rec.count, -1);
}

TEST(JsonReader, ExactKeyWinsOverCaseVariantInEitherOrder) {
  // With one order only, a plain first-wins or last-wins rule could pass by luck.
  for (const char* body : {R"({"Name":"fold","name":"exact"})", R"({"name":"exact","Name":"fold"})"}) {
    ObjectReader r;
    ASSERT_TRUE(ParseObject(body, 1024, r).ok());
    std::string name;
    r.Field("name", name);
    EXPECT_EQ(name, "exact") << body;
  }
  // Among case variants only, the last in the document wins.
  ObjectReader r;
  ASSERT_TRUE(ParseObject(R"({"NAME":"first","nAmE":"last"})", 1024, r).ok());
  std::string name;
  r.Field("name", name);
  EXPECT_EQ(name, "last");
}

TEST(JsonReader, WrongTypeInvalidatesTheBody) {
  struct Case {
    const char* body;
    const char* want_in_error;
  };
  // Each body is valid JSON, so ParseObject accepts it and the failure appears only when the field
  // is read. 1.0 and 1e3 are whole numbers in value, but the way they are written makes them
  // floats.
  const Case cases[] = {
      {R"({"username":5})", "username"},            // number into string
      {R"({"remember":"true"})", "remember"},       // string into bool
      {R"({"remember":1})", "remember"},            // number into bool
      {R"({"count":"5"})", "count"},                // string into integer
      {R"({"count":1.0})", "count"},                // non-integral literal into integer
      {R"({"count":1e3})", "count"},                // exponent literal into integer
      {R"({"count":9223372036854775808})", "count"},  // past int64
      {R"({"ids":5})", "ids"},                       // scalar into vector
      {R"({"ids":[1,"2"]})", "ids[1]"},              // wrong element type
  };
  for (const Case& c : cases) {
    ObjectReader r;
    ASSERT_TRUE(ParseObject(c.body, 1024, r).ok()) << c.body;
    Login rec;
    // All four fields are read in each case. The absent ones are no failure, and good reads after
    // a bad one, as in the "username" case, must not clear the error.
    r.Field("username", rec.username);
    r.Field("remember", rec.remember);
    r.Field("count", rec.count);
    r.Field("ids", rec.ids);
    EXPECT_FALSE(r.ok()) << c.body;
    EXPECT_FALSE(r.status().ok()) << c.body;
    EXPECT_NE(r.error().find(c.want_in_error), std::string::npos) << c.body << " -> " << r.error();
  }
}

TEST(JsonReader, IntegerRangesFollowTheFieldType) {
  ObjectReader r;
  ASSERT_TRUE(ParseObject(R"({"small":300,"neg":-1,"big":18446744073709551615,"i32":-2147483648})", 1024, r).ok());
  // An int8_t ends at 127. A plain cast would turn 300 into 300 - 256 = 44, so the target must
  // still hold 0.
  int8_t small = 0;
  EXPECT_FALSE(r.Field("small", small));
  EXPECT_EQ(small, 0);
  EXPECT_FALSE(r.ok());

  // A failure stays with its reader, so the next range case needs a fresh one.
  ObjectReader r2;
  ASSERT_TRUE(ParseObject(R"({"neg":-1})", 1024, r2).ok());
  // Wrapping -1 into 32 unsigned bits would give 4294967295; the reader must refuse it instead.
  uint32_t u = 9;
  EXPECT_FALSE(r2.Field("neg", u));
  EXPECT_FALSE(r2.ok());

  ObjectReader r3;
  ASSERT_TRUE(ParseObject(R"({"big":18446744073709551615,"i32":-2147483648,"f":7})", 1024, r3).ok());
  uint64_t big = 0;
  int32_t i32 = 0;
  double f = 0;
  EXPECT_TRUE(r3.Field("big", big));
  EXPECT_TRUE(r3.Field("i32", i32));
  EXPECT_TRUE(r3.Field("f", f));  // an integer literal into a float is fine
  EXPECT_TRUE(r3.ok()) << r3.error();
  EXPECT_EQ(big, UINT64_MAX);
  EXPECT_EQ(i32, INT32_MIN);
  EXPECT_EQ(f, 7.0);
}

TEST(JsonReader, NullLeavesScalarsAndClearsContainers) {
  ObjectReader r;
  ASSERT_TRUE(ParseObject(R"({"username":null,"count":null,"ids":null,"opt":null,"free":null,"arr":[1,null,3]})",
                          1024, r)
                  .ok());
  Login rec;
  // The containers start non-empty so that clearing them shows.
  rec.ids = {9};
  std::optional<std::string> opt = "x";
  nlohmann::json free = {{"a", 1}};
  std::vector<int> arr;
  // For null, Field returns false even where it changes the target, as with ids, opt and free.
  // Only ok() separates this from a failed read.
  EXPECT_FALSE(r.Field("username", rec.username));
  EXPECT_FALSE(r.Field("count", rec.count));
  EXPECT_FALSE(r.Field("ids", rec.ids));
  EXPECT_FALSE(r.Field("opt", opt));
  EXPECT_FALSE(r.Field("free", free));
  EXPECT_TRUE(r.Field("arr", arr));
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rec.username, "keep");
  EXPECT_EQ(rec.count, -1);
  EXPECT_TRUE(rec.ids.empty());
  EXPECT_FALSE(opt.has_value());
  EXPECT_TRUE(free.is_null());
  EXPECT_EQ(arr, (std::vector<int>{1, 0, 3}));
  // A key whose value is null still counts as present, and the lookup ignores case.
  EXPECT_TRUE(r.Has("USERNAME"));
  EXPECT_FALSE(r.Has("nothing"));
}

struct Widget {
  std::string color;
  int size = 0;
};
// Field on a Widget gets its key names from this overload, picked by argument type. A new member
// is read only once it is named here.
void ReadJsonFields(ObjectReader& r, Widget& w) {
  r.Field("color", w.color);
  r.Field("size", w.size);
}
struct Site {
  std::string name;
  Widget widget;
  std::vector<Widget> extras;
  std::map<std::string, int> counts;
  nlohmann::json free;
  std::optional<int64_t> limit;
};
// The widget and extras lines lead back into the Widget overload, which is how nesting of records
// works.
void ReadJsonFields(ObjectReader& r, Site& s) {
  r.Field("name", s.name);
  r.Field("widget", s.widget);
  r.Field("extras", s.extras);
  r.Field("counts", s.counts);
  r.Field("free", s.free);
  r.Field("limit", s.limit);
}

TEST(JsonReader, NestedRecordsMapsAndFreeValues) {
  ObjectReader r;
  ASSERT_TRUE(ParseObject(R"({"site":{"Name":"s","widget":{"COLOR":"red"},"extras":[{"size":2},null],)"
                          R"("counts":{"a":1,"b":2},"free":{"z":[1,{"q":true}]},"limit":5}})",
                          4096, r)
                  .ok());
  Site site;
  site.widget.size = 4;  // kept: the body does not name it
  EXPECT_TRUE(r.Field("site", site));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(site.name, "s");
  EXPECT_EQ(site.widget.color, "red");
  EXPECT_EQ(site.widget.size, 4);
  ASSERT_EQ(site.extras.size(), 2u);
  EXPECT_EQ(site.extras[0].size, 2);
  // The null element is kept as a default Widget, so the vector has two entries and not one.
  EXPECT_EQ(site.extras[1].size, 0);
  EXPECT_EQ(site.counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(site.free, nlohmann::json::parse(R"({"z":[1,{"q":true}]})"));
  EXPECT_EQ(site.limit, 5);
}

TEST(JsonReader, NestedFailureFailsTheWholeReaderAndNamesThePath) {
  ObjectReader r;
  ASSERT_TRUE(ParseObject(R"({"site":{"widget":{"size":"big"}},"other":"x"})", 1024, r).ok());
  Site site;
  EXPECT_FALSE(r.Field("site", site));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("site.widget.size"), std::string::npos) << r.error();

  // The Object() form shares the failure too.
  ObjectReader r2;
  ASSERT_TRUE(ParseObject(R"({"w":{"size":true},"n":[1]})", 1024, r2).ok());
  // The child is found under "w" despite the capital, and its failure reaches r2, although r2
  // itself reads nothing here.
  ObjectReader w = r2.Object("W");
  int size = 0;
  w.Field("size", size);
  EXPECT_FALSE(r2.ok());
  ObjectReader r3;
  ASSERT_TRUE(ParseObject(R"({"n":[1]})", 1024, r3).ok());
  ObjectReader n = r3.Object("n");  // an array is not an object
  EXPECT_FALSE(r3.ok());
  EXPECT_FALSE(n.Has("x"));
  ObjectReader absent = r3.Object("missing");
  EXPECT_FALSE(absent.Has("x"));
}

TEST(JsonReader, RefusesOversizedInvalidTrailingAndNonObjectBodies) {
  const std::string body = R"({"a":1})";
  ObjectReader r;
  // The limit is inclusive: the body has 7 bytes, so 7 passes and 6 is refused.
  EXPECT_TRUE(ParseObject(body, body.size(), r).ok());
  EXPECT_FALSE(ParseObject(body, body.size() - 1, r).ok());

  const char* bad[] = {"", "   ", "{", R"({"a":1} x)", R"({"a":1}{"b":2})", R"({"a":1,})", "[1,2]",
                       "\"text\"", "null", "12", R"({'a':1})", "{\"a\":\"\x01\"}"};
  for (const char* b : bad) {
    ObjectReader reader;
    const Status st = ParseObject(b, 1024, reader);
    EXPECT_FALSE(st.ok()) << "accepted: " << b;
    EXPECT_FALSE(st.error().message.empty());
    // In bodies such as {"a":1} x the parser has already seen a valid "a", so this read would
    // succeed if a partial result were kept.
    int a = 0;
    EXPECT_FALSE(reader.Field("a", a));  // a failed parse leaves a reader over nothing
  }
  // Blank space around the value is fine.
  EXPECT_TRUE(ParseObject(" \n{\"a\":1}\r\n ", 1024, r).ok());
}

TEST(JsonReader, InvalidUtf8InStringsReadsAsReplacementCharacter) {
  ObjectReader r;
  // The literal is split because "b" is a hex digit and would join the \xFF escape. The cut-off C3
  // must not swallow the closing quote that follows it.
  ASSERT_TRUE(ParseObject("{\"m\":\"a\xFF" "b\xC3\"}", 1024, r).ok());
  std::string m;
  EXPECT_TRUE(r.Field("m", m));
  EXPECT_EQ(m, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(JsonReader, DeepNestingIsRefusedNotRecursed) {
  std::string deep = "{\"a\":";
  // About 200 KB of brackets stays below the 1 MiB limit, so size is not what refuses the body.
  for (int i = 0; i < 200000; ++i) deep += '[';
  ObjectReader r;
  EXPECT_FALSE(ParseObject(deep, 1 << 20, r).ok());

  std::string ok = "{\"a\":";
  // The outer object is one level, so kMaxDepth - 1 arrays reach exactly the deepest nesting
  // allowed.
  for (int i = 0; i < kMaxDepth - 1; ++i) ok += '[';
  for (int i = 0; i < kMaxDepth - 1; ++i) ok += ']';
  ok += '}';
  ASSERT_TRUE(ParseObject(ok, 1 << 20, r).ok());
  nlohmann::json free;
  EXPECT_TRUE(r.Field("a", free));
  // Whatever depth the parser accepts, Dump must be able to write back.
  EXPECT_FALSE(Dump(free).empty());
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseObject("{\"a\":\"" + std::string(5000, '[') + "\"}", 1 << 20, r).ok());
}

TEST(JsonReader, ReaderOverAStoredValue) {
  ObjectReader r(ordered_json::parse(R"({"Color":"blue","extra":1})"));
  std::string color;
  EXPECT_TRUE(r.Field("color", color));
  EXPECT_EQ(color, "blue");
  EXPECT_EQ(r.value().size(), 2u);

  // A non-object value fails at construction, while a default reader is fine and merely has no
  // fields.
  ObjectReader not_object(ordered_json::array());
  EXPECT_FALSE(not_object.ok());
  ObjectReader nothing;
  EXPECT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing.Field("color", color));
}

}  // namespace
}  // namespace quendal::json
