// The raw text helpers: members and values taken from the text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

using Kind = json::Value::Kind;

TEST(JsonRaw, RawMember) {
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a": {"x" : [1, 2] } , "b":2})", "a", R"({"x" : [1, 2] })"},
      {R"({"a":1,"b":"s\"}","c":null})", "b", R"("s\"}")"},
      {R"({"a":1,"b":2,"a": [ "last" ] })", "a", R"([ "last" ])"},
      {R"({"a":1})", "b", std::nullopt},
      {R"({})", "a", std::nullopt},
      {R"([{"a":1}])", "a", std::nullopt},
      {R"("a")", "a", std::nullopt},
      {"null", "a", std::nullopt},
      {"", "a", std::nullopt},
      {R"( { "\u0061" : -1.50e+3 } )", "a", "-1.50e+3"},
      {R"({"a\"b":true})", "a\"b", "true"},
      {R"({"n":{"a":1},"a":2})", "a", "2"},
      {R"({"a":"<&>"})", "a", R"("<&>")"},
  };
  for (const auto& c : cases) {
    auto got = json::rawMember(c.text, c.key);
    // The result is a view into the text, so it is copied into a string to have the type of want.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.text;
  }
  // Whatever it is given, it stays within the text.
  for (std::string_view broken : {"{\"a\"", "{\"a\":", "{\"a\":[1,", "{\"a\":\"x", "{\"a\":1,", "{\"a\":\"x\\"})
    EXPECT_NO_THROW(json::rawMember(broken, "a"));

  // Several keys in one pass find what each finds alone.
  const std::string_view keys[] = {"a", "b", "a\"b", "", "n"};
  // The slots run parallel to keys and start out empty. Among the cases "n" names an object and
  // the empty key is in no text, so hits and misses are both compared.
  for (const auto& c : cases) {
    std::optional<std::string_view> found[std::size(keys)];
    json::rawMembers(c.text, keys, found);
    for (std::size_t k = 0; k < std::size(keys); ++k) EXPECT_EQ(found[k], json::rawMember(c.text, keys[k])) << c.text;
  }
}

// White space before the value is skipped. 1e400 is a number though no double can hold it, and a
// text that is empty or all white space has no kind.
TEST(JsonRaw, KindOfTellsTheKindByTheFirstByte) {
  struct Case {
    std::string text;
    std::optional<Kind> kind;
    std::string described;
  } cases[] = {
      {R"( {"a":1})", Kind::Object, "an object"},
      {"\n[1]", Kind::Array, "an array"},
      {R"("s")", Kind::String, "a string"},
      {"true", Kind::Bool, "a boolean"},
      {"\tfalse", Kind::Bool, "a boolean"},
      {"null", Kind::Null, "null"},
      {"-1", Kind::Number, "a number"},
      {"1e400", Kind::Number, "a number"},
      {" \r\n", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::kindOf(c.text), c.kind);
    if (c.kind) {
      EXPECT_EQ(json::describe(*c.kind), c.described);
    }
  }
}

// Three results are kept apart: the decoded text for a string, an empty string for a member that
// is null or missing or a text that is not an object, and nullopt for a value of another kind. The
// last duplicate decides, so "a" followed by 2 gives nullopt.
TEST(JsonRaw, StringMemberDecodesAStringAndTellsOtherKindsApart) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"m":"ping"})", "ping"},
      {R"({"m":"p\u0069ng \"\\ \n"})", "ping \"\\ \n"},
      {R"({"m":"a\ud83d\ude00"})", "a\xF0\x9F\x98\x80"},
      {R"({"m":""})", ""},
      {R"({"m":null})", ""},
      {R"({"x":"y"})", ""},
      {R"(["m"])", ""},
      {"null", ""},
      {R"({"m":1})", std::nullopt},
      {R"({"m":["ping"]})", std::nullopt},
      {R"({"m":{}})", std::nullopt},
      {R"({"m":false})", std::nullopt},
      {R"({"m":"a","m":2})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json::stringMember(c.text, "m"), c.want) << c.text;
}

TEST(JsonRaw, AppendCompactDropsWhiteSpaceBetweenTokensAndTreatsStringsAsAsked) {
  struct Case {
    std::string in;
    std::string unchanged, escaped, validUTF8;
  };
  const std::vector<Case> cases = {
      {" { \"a\" : [ 1 , 2.50 ,\n\t\"x y\" ] } ", R"({"a":[1,2.50,"x y"]})", R"({"a":[1,2.50,"x y"]})",
       R"({"a":[1,2.50,"x y"]})"},
      {R"("<b>&amp;</b>")", R"("<b>&amp;</b>")", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")",
       R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      // Escapes already there stay as written.
      {R"("\" \\ \n \u00e9 \ud800 \/")", R"("\" \\ \n \u00e9 \ud800 \/")", R"("\" \\ \n \u00e9 \ud800 \/")",
       R"("\" \\ \n \u00e9 \ud800 \/")"},
      // Bytes that are not UTF-8 (a bad byte, a cut sequence, an overlong
      // one, a surrogate) and UTF-8 of every length.
      {"\"\xff \xc3\"", "\"\xff \xc3\"", "\"\xff \xc3\"", R"("\ufffd \ufffd")"},
      {"\"a\xFF\xC3\xA9\xC3\"", "\"a\xFF\xC3\xA9\xC3\"", "\"a\xFF\xC3\xA9\xC3\"", "\"a\\ufffd\xC3\xA9\\ufffd\""},
      {"\"\xC0\xAF \xED\xA0\x80\"", "\"\xC0\xAF \xED\xA0\x80\"", "\"\xC0\xAF \xED\xA0\x80\"",
       R"("\ufffd\ufffd \ufffd\ufffd\ufffd")"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"1e400", "1e400", "1e400", "1e400"},
      {"{\"k\\\"\" : \"v\"}", "{\"k\\\"\":\"v\"}", "{\"k\\\"\":\"v\"}", "{\"k\\\"\":\"v\"}"},
      {"[\r\n]", "[]", "[]", "[]"},
      {"  -1e+5 ", "-1e+5", "-1e+5", "-1e+5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    for (const auto& [strings, want] :
         {std::pair{json::Strings::Unchanged, c.unchanged}, std::pair{json::Strings::Escaped, c.escaped},
          std::pair{json::Strings::EscapedValidUTF8, c.validUTF8}}) {
      std::string out = "[";  // appended to what is there
      json::appendCompact(out, c.in, strings);
      EXPECT_EQ(out, "[" + want);
    }
    // compactRaw returns a new string and treats strings as Escaped does, so bytes that are not
    // UTF-8 pass through it unchanged.
    EXPECT_EQ(json::compactRaw(c.in), c.escaped);
  }
}
