/*
 * Checks a JSON parser, writer and streaming reformatter against fixed tables and against one
 * another. The central rule is that reformat(text) gives the same bytes as write(parse(text)):
 * members sorted by key, the last duplicate kept, numbers in shortest form. Many tests therefore
 * send one text down both paths, whether written by hand or generated from a seeded random engine.
 * The helpers in front join the pieces that reformat hands out and turn exceptions into strings,
 * so that tables can hold the expected messages. Near the end nlohmann/json reads the output as an
 * independent check.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace json = platform::json;
using json::Indent;
using json::Value;

namespace {

// Joins the pieces that reformat passes to its sink, checking on the way that none is empty or
// reaches 1 MiB. The count is added to `pieces`, not assigned, so a caller has to start it at
// zero.
std::string reformatted(std::string_view text, Indent indent = Indent::None, std::size_t* pieces = nullptr) {
  std::string out;
  json::reformat(text, indent, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    EXPECT_LT(piece.size(), 1u << 20);
    out += piece;
    if (pieces) ++*pieces;
  });
  return out;
}

// Gives the failure's message so that tables can compare plain strings. "(no error)" marks a text
// that parsed and equals none of the expected messages.
std::string parseError(std::string_view text) {
  try {
    json::parse(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "(no error)";
}

// reformat has to check the whole text, the range of its numbers included, before it first calls
// the sink; otherwise a caller could have passed on half a document by the time of the throw.
// `touched` catches such an early call.
std::string reformatError(std::string_view text) {
  bool touched = false;
  try {
    json::reformat(text, Indent::TwoSpaces, [&](std::string_view) { touched = true; });
  } catch (const json::ParseError& e) {
    EXPECT_FALSE(touched) << "sink called before the error";
    return e.what();
  }
  return "(no error)";
}

// ---- numbers ----------------------------------------------------------------

TEST(JsonNumber, EcmaScriptForm) {
  // Several rows sit where the notation changes: 1e20 is written out while 1e21 gets an exponent,
  // and 0.000001 stays decimal while 1e-7 does not. The digits are the fewest that read back as
  // the same double, so 0.1 + 0.2 needs seventeen. Negative zero keeps its sign, which
  // ECMAScript's own conversion drops.
  struct Case {
    // The row 9007199254740993.0 is 2^53 + 1, which a double cannot hold: the compiler has rounded
    // it to 9007199254740992 before the library sees it.
    double in;
    const char* want;
  } cases[] = {
      {1, "1"},
      {2.0, "2"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-1.5, "-1.5"},
      {100, "100"},
      {123.456, "123.456"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.2345e-7, "1.2345e-7"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.1, "0.1"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {-123e-20, "-1.23e-18"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(Value(c.in)), c.want) << c.want;
    // appendNumber adds to a string in place and must give the same form as write does for a
    // Value.
    std::string s;
    json::appendNumber(s, c.in);
    EXPECT_EQ(s, c.want);
  }
}

TEST(JsonNumber, ExactIntegers) {
  // Values built from integers are written digit for digit. Through a double, the maximum would
  // turn into 2^63 and lose its last digits.
  EXPECT_EQ(json::write(Value(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(json::write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json::write(Value(1LL << 60)), "1152921504606846976");
  EXPECT_EQ(json::write(Value(-5)), "-5");
  EXPECT_EQ(json::write(Value(0u)), "0");
  EXPECT_TRUE(Value(7).isInteger());
  EXPECT_TRUE(Value(7).isNumber());
  EXPECT_EQ(Value(7).asNumber(), 7.0);
  // Equality goes by the number and not by how it is stored, so the integer 7 equals the double
  // 7.0. The next line needs an exact comparison: converting 2^53 + 1 to double would round it to
  // 9007199254740992 and make the two look equal.
  EXPECT_EQ(Value(7), Value(7.0));
  EXPECT_NE(Value(std::int64_t{9007199254740993}), Value(9007199254740992.0));
}

TEST(JsonNumber, NotFiniteIsAnError) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    try {
      // The bad number stands in an array after a good element, so the error has to come up out of
      // a nested write. JSON has no spelling for these values.
      json::write(Value(json::Array{1, c.in}));
      ADD_FAILURE() << "no error for " << c.want;
    } catch (const platform::Error& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

TEST(JsonNumber, ParsedNumbersPassThroughDouble) {
  // Text is rounded to the nearest double and written in shortest form. The smallest positive
  // double is about 4.94e-324: 2e-324 lies below half of it and becomes 0, while 3e-324 lies above
  // half and becomes 5e-324. Such underflow is no error, and the sign survives it, as in -1e-400.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2.0", "2"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0.1e1", "1"},
      {"1.0E+2", "100"},
      {"1e21", "1e+21"},
      {"1E-7", "1e-7"},
      {"0.0000010", "0.000001"},
      {"9007199254740993", "9007199254740992"},
      {"123456789012345678901", "123456789012345680000"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"2e-324", "0"},
      {"3e-324", "5e-324"},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000001",
       "0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"100000000000000000000", "100000000000000000000"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"12.50", "12.5"},
  };
  for (const auto& c : cases) {
    Value v = json::parse(c.in);
    EXPECT_TRUE(v.isNumber());
    // isInteger() tells how a number is stored, not whether it is whole; asInteger() still accepts
    // a parsed 42.
    EXPECT_FALSE(v.isInteger()) << "parsed numbers are doubles";
    EXPECT_EQ(json::write(v), c.want) << c.in;
    EXPECT_EQ(reformatted(c.in), c.want) << c.in;
  }
  // Looks at the sign bit because -0.0 == 0.0 holds, and a plain comparison would hide a lost
  // sign.
  EXPECT_TRUE(std::signbit(json::parse("-1e-400").asNumber()));
}

TEST(JsonNumber, OutOfRangeIsValidButCannotBeParsed) {
  // These numbers fit the grammar but no finite double. The message quotes the number as written,
  // with the offset of its first character, sign included: in "[0, -1e400]" the '-' is at 4. Of
  // two such numbers the first in the text is reported.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1e400", "number 1e400 is out of range at offset 0"},
      {"[0, -1e400]", "number -1e400 is out of range at offset 4"},
      {"{\"a\":1.8e308,\"b\":1e999}", "number 1.8e308 is out of range at offset 5"},
      // Syntax comes first, as everywhere: the whole text is checked before numbers.
      {"[1e400, x]", "invalid character 'x' looking for beginning of value at offset 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseError(c.in), c.want);
    EXPECT_EQ(reformatError(c.in), c.want);
  }
  EXPECT_TRUE(json::valid("1e400"));
  // The exponent itself is too large for a 64-bit integer, which must not upset the syntax check.
  EXPECT_TRUE(json::valid("[-1e99999999999999999999]"));
  // Out of range without an exponent: a 1 and 400 zeros, quoted in full by the message.
  std::string huge = "1" + std::string(400, '0');
  EXPECT_TRUE(json::valid(huge));
  EXPECT_EQ(parseError(huge), "number " + huge + " is out of range at offset 0");
  EXPECT_EQ(reformatError(huge), "number " + huge + " is out of range at offset 0");
}

TEST(JsonNumber, OutOfRangeCanDecodeAsNull) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1e400", "null"},
      {"{\"a\":1e400,\"b\":2}", "{\"a\":null,\"b\":2}"},
      {"[-1e999, 1e-400, 1.5]", "[null,0,1.5]"},
  };
  // In this mode a number too large for double becomes null where it stands and the rest of the
  // document is kept. 1e-400 is not affected, since it underflows to an ordinary 0.
  for (const auto& c : cases) EXPECT_EQ(json::write(json::parse(c.in, json::OutOfRange::Null)), c.want) << c.in;
  // Syntax errors still fail.
  EXPECT_THROW(json::parse("[1e400,]", json::OutOfRange::Null), json::ParseError);
}

// Numbers already in shortest form are copied by reformat; all others go
// through double. Both ways must agree with write(parse(...)).
TEST(JsonNumber, ReformatAgreesOnManyNumbers) {
  // The fixed seed gives the same random sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  std::string doc = "[";
  char buf[400];  // "%.6f" of 1e308 has 315 characters
  for (int i = 0; i < 20000; ++i) {
    double d;
    // The source rotates with i % 5: 53-bit integers scaled by a power of two, decimal fractions,
    // sevenths of 64-bit integers, small integers times a power of ten, and raw bit patterns. The
    // patterns reach the extremes of the exponent; NaN and infinity among them are replaced by 1,
    // as JSON cannot spell them.
    switch (i % 5) {
      case 0: d = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 100); break;
      case 1: d = static_cast<double>(rng() % 1000000000000000ull) / std::pow(10.0, rng() % 25); break;
      case 2: d = static_cast<double>(static_cast<std::int64_t>(rng())) / 7; break;
      case 3: d = static_cast<double>(rng() % 100000) * std::pow(10.0, static_cast<int>(rng() % 40) - 20); break;
      default: {
        std::uint64_t bits = rng();
        std::memcpy(&d, &bits, 8);
        if (!std::isfinite(d)) d = 1;
      }
    }
    // The format decides how a double looks in the text: seventeen digits are enough to identify
    // it, while the others may round it or add trailing zeros. Shortest and longer spellings both
    // turn up this way, and with them both ways through reformat.
    const char* fmt[] = {"%.17g", "%.15g", "%.6f", "%.3e", "%.1f"};
    std::snprintf(buf, sizeof buf, fmt[rng() % 5], d);
    if (i) doc += ',';
    doc += buf;
  }
  // Ends with fixed edge cases: either side of the change to exponents, fifteen and sixteen
  // digits, trailing zeros and two spellings of negative zero.
  doc += ",0.000001,0.0000001,123456789012345,1234567890123456,0.10,10.0,-0.0,-0]";
  ASSERT_TRUE(json::valid(doc)) << parseError(doc);
  EXPECT_EQ(reformatted(doc), json::write(json::parse(doc)));
}

// ---- strings ------------------------------------------------------------------

TEST(JsonString, Escapes) {
  // Besides what JSON demands, '<', '>', '&', U+2028 and U+2029 are written as escapes, while '/',
  // 0x7f and other valid UTF-8 stay raw. After a bad byte the scan moves on by one: in "\xe2\x82z"
  // the e2 starts a sequence that z breaks off, and the 82 cannot start one, so two replacements
  // and then z come out.
  struct Case {
    // One literal is split between \xff and b because a hex escape in C++ takes in the hex digits
    // that follow it, and b is one.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // neighbours stay
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // a real U+FFFD stays
      // Invalid UTF-8: one \ufffd per byte that does not start a valid sequence.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\x80\xbf", R"("\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")"},            // truncated at the end
      {"\xc3(", R"("\ufffd(")"},          // bad continuation
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated 3-byte
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},                   // U+D7FF is fine
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},           // U+10FFFF is fine
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\xe2\x80<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(Value(c.in)), c.want) << c.want;
    // Begins with a character already in place, so the check also shows that appendString leaves
    // earlier contents alone.
    std::string s = "x";
    json::appendString(s, c.in);
    EXPECT_EQ(s, "x" + c.want);
    // Written text reads back to text that is written the same way, except
    // that \ufffd reads back as a real U+FFFD, which is written as it is.
    if (c.want.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(json::write(json::parse(c.want)), c.want);
    }
    // Raw bytes, valid UTF-8 or not, survive parsing and are escaped on the way out.
    bool literal =
        std::none_of(c.in.begin(), c.in.end(), [](unsigned char b) { return b < 0x20 || b == '"' || b == '\\'; });
    // Control characters, quotes and backslashes need escapes in JSON, so inputs holding them
    // cannot simply be put between quotes. The test on b takes unsigned char, since bytes from
    // 0x80 up could be negative as plain char and pass for control characters.
    if (literal) {
      std::string text = "\"" + c.in + "\"";
      EXPECT_EQ(json::parse(text).asString(), c.in) << c.want;
      EXPECT_EQ(reformatted(text), c.want);
    }
  }
}

TEST(JsonString, Decoding) {
  struct Case {
    std::string in;  // a JSON string literal
    std::string want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\n")", "\xef\xbf\xbd\n"},
      {"\"raw \xff\xc3 kept\"", "raw \xff\xc3 kept"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse(c.in).asString(), c.want) << c.in;
    // reformat works from the literal and write from the expected string, so the two agree only if
    // decoding and escaping match in both.
    EXPECT_EQ(reformatted(c.in), json::write(Value(c.want))) << c.in;
  }
  // Decoded characters are written by the same rules as raw ones.
  EXPECT_EQ(json::write(json::parse(R"("\u003c\u2028\ud800\/\u007f\u001F")")),
            "\"\\u003c\\u2028\xef\xbf\xbd/\x7f\\u001f\"");
}

// ---- parse errors and validity ------------------------------------------------------

TEST(JsonParse, ErrorMessages) {
  // A text that stops too early gets a message without an offset; a wrong character is named with
  // its byte offset, from 0, and with what the parser was reading. In "{\"a\":1,}" a key has to
  // follow the comma, so the '}' at 7 is reported against that. A leading zero ends its number, so
  // "007" is the value 0 and then a stray '0' at 1. A byte order mark gets no special treatment.
  struct Case {
    // A std::string and not a C string, because one row ends in a NUL byte that would otherwise be
    // cut off.
    std::string in;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t\r", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"[1,2,", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"ab\\", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {"  x", "invalid character 'x' looking for beginning of value at offset 2"},
      {"NaN", "invalid character 'N' looking for beginning of value at offset 0"},
      {"+1", "invalid character '+' looking for beginning of value at offset 0"},
      {".5", "invalid character '.' looking for beginning of value at offset 0"},
      {"'a'", "invalid character '\\'' looking for beginning of value at offset 0"},
      {"/* c */ 1", "invalid character '/' looking for beginning of value at offset 0"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value at offset 0"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[,1]", "invalid character ',' looking for beginning of value at offset 1"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value at offset 5"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string at offset 7"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {"{'a':2}", "invalid character '\\'' looking for beginning of object key string at offset 1"},
      {"{\"key\" ]", "invalid character ']' after object key at offset 7"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at offset 7"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair at offset 6"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1}", "invalid character '}' after array element at offset 2"},
      {"1 a", "invalid character 'a' after top-level value at offset 2"},
      {"1a", "invalid character 'a' after top-level value at offset 1"},
      {"007", "invalid character '0' after top-level value at offset 1"},
      {"-01", "invalid character '1' after top-level value at offset 2"},
      {"{}}", "invalid character '}' after top-level value at offset 2"},
      {"1 2", "invalid character '2' after top-level value at offset 2"},
      {"1\f", "invalid character '\\f' after top-level value at offset 1"},
      {std::string("[1]\0", 4), "invalid character '\\x00' after top-level value at offset 3"},
      {"[\x01]", "invalid character '\\x01' looking for beginning of value at offset 1"},
      {"[\"ab\ncd\"]", "invalid character '\\n' in string literal at offset 4"},
      {"\"a\tb\"", "invalid character '\\t' in string literal at offset 2"},
      {"\"a\x1f\"", "invalid character '\\x1f' in string literal at offset 2"},
      {"\"\\x\"", "invalid character 'x' in string escape code at offset 2"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code at offset 2"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"-a", "invalid character 'a' in numeric literal at offset 1"},
      {"[-]", "invalid character ']' in numeric literal at offset 2"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal at offset 2"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1ex", "invalid character 'x' in exponent of numeric literal at offset 2"},
      {"1e+-1", "invalid character '-' in exponent of numeric literal at offset 3"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u') at offset 2"},
      {"fals", "unexpected end of JSON input"},
      {"falsy", "invalid character 'y' in literal false (expecting 'e') at offset 4"},
      {"nul1", "invalid character '1' in literal null (expecting 'l') at offset 3"},
      {"True", "invalid character 'T' looking for beginning of value at offset 0"},
  };
  for (const auto& c : cases) {
    // The three entry points accept the same grammar: parse and reformat give the same message,
    // and valid refuses the text too.
    EXPECT_EQ(parseError(c.in), c.want) << c.in;
    EXPECT_EQ(reformatError(c.in), c.want) << c.in;
    EXPECT_FALSE(json::valid(c.in)) << c.in;
  }
}

TEST(JsonParse, ValidTexts) {
  // Scalars at the top level, repeated keys and raw bytes that are not UTF-8 count as valid: the
  // check covers the grammar, not the encoding.
  const char* cases[] = {
      "0",
      "-0",
      "1.5e-3",
      "1E+2",
      "-12.25E-7",
      "true",
      "false",
      "null",
      "\"\"",
      "[]",
      "{}",
      " \t\n\r[ 1 , { \"a\" : [ ] } ] \r\n",
      "\"\\u00e9\\/\"",
      "\"\x7f\xff\"",
      "{\"a\":1,\"a\":2}",
      "[[[]],{}]",
  };
  for (const char* c : cases) {
    EXPECT_TRUE(json::valid(c)) << c;
    EXPECT_NO_THROW(json::parse(c)) << c;
  }
}

TEST(JsonParse, Values) {
  Value v = json::parse(R"( {"b":[1,"x",true,false,null,{}],"a":{"c":-2.5}} )");
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(v.asObject().size(), 2u);
  const Value* b = v.find("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->asArray().size(), 6u);
  EXPECT_EQ(b->asArray()[0].asNumber(), 1.0);
  EXPECT_EQ(b->asArray()[1].asString(), "x");
  EXPECT_TRUE(b->asArray()[2].asBool());
  EXPECT_FALSE(b->asArray()[3].asBool());
  EXPECT_TRUE(b->asArray()[4].isNull());
  EXPECT_TRUE(b->asArray()[5].isObject());
  EXPECT_EQ(v.find("a")->find("c")->asNumber(), -2.5);
  // A missing key gives a null pointer, and so does find on a value that is not an object, such as
  // the array on the next line. A lookup needs no check of the kind first, but its result has to
  // be checked before use.
  EXPECT_EQ(v.find("zz"), nullptr);
  EXPECT_EQ(b->find("a"), nullptr);
  // The text had b before a; what is written is ordered by key, while array elements keep their
  // places.
  EXPECT_EQ(json::write(v), R"({"a":{"c":-2.5},"b":[1,"x",true,false,null,{}]})");
}

TEST(JsonParse, AccessorsCheckTheKind) {
  Value s("x");
  EXPECT_THROW(s.asNumber(), platform::Error);
  EXPECT_THROW(s.asArray(), platform::Error);
  EXPECT_THROW(Value().asString(), platform::Error);
  // A fraction has no integer form and throws, but the parsed 42 on the next line passes although
  // it is held as a double: the accessor goes by the value.
  EXPECT_THROW(Value(1.5).asInteger(), platform::Error);
  EXPECT_EQ(json::parse("42").asInteger(), 42);
  try {
    Value(true).asObject();
  } catch (const platform::Error& e) {
    EXPECT_STREQ(e.what(), "json: value is boolean, not object");
  }
}

TEST(JsonParse, DuplicateKeysKeepTheLast) {
  Value v = json::parse(R"({"a":1,"b":2,"a":{"x":1},"\u0061":3})");
  EXPECT_EQ(v.find("a")->asNumber(), 3.0);
  EXPECT_EQ(v.asObject().size(), 2u);
  // The rule holds inside nested objects too: the second z replaces the first, and within it the
  // second k. reformat must reach the same result from the text.
  const char* text = R"({"z":1,"a":[1],"z":[2,{"k":1,"k":2}],"a":"last"})";
  EXPECT_EQ(json::write(json::parse(text)), R"({"a":"last","z":[2,{"k":2}]})");
  EXPECT_EQ(reformatted(text), R"({"a":"last","z":[2,{"k":2}]})");
}

TEST(JsonParse, DepthLimit) {
  for (char open : {'[', '{'}) {
    auto nested = [open](std::size_t depth) {
      std::string s;
      // An array level costs one character and an object level five, the brace, the quoted k and
      // the colon. The offset expected further down rests on these widths.
      for (std::size_t i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\":";
      s += "1";
      for (std::size_t i = 0; i < depth; ++i) s += open == '[' ? ']' : '}';
      return s;
    };
    // 10000 levels are the most that is accepted. Writing, comparing and destroying a value of
    // that depth are exercised here as well, not just parsing it.
    std::string ok = nested(10000);
    EXPECT_TRUE(json::valid(ok));
    Value v = json::parse(ok);
    std::string compact = json::write(v);
    EXPECT_EQ(compact, ok);
    EXPECT_EQ(reformatted(ok), compact);
    EXPECT_TRUE(v == json::parse(compact));
    // Indented, 10000 levels are some 200 MB of spaces; 1000 show the same.
    std::string less = nested(1000);
    EXPECT_EQ(reformatted(less, Indent::TwoSpaces), json::write(json::parse(less), Indent::TwoSpaces));

    std::string deep = nested(10001);
    // The error points at the bracket that opens level 10001, so the 10000 levels before it make
    // up the offset: 10000 for arrays and 50000 for objects.
    std::size_t at = open == '[' ? 10000 : 10000 * 5;
    std::string want = "exceeded max depth at offset " + std::to_string(at);
    EXPECT_FALSE(json::valid(deep));
    EXPECT_EQ(parseError(deep), want);
    EXPECT_EQ(reformatError(deep), want);
  }
}

// ---- raw text -------------------------------------------------------------------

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
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.text;
  }
  // Whatever it is given, it stays within the text.
  for (std::string_view broken : {"{\"a\"", "{\"a\":", "{\"a\":[1,", "{\"a\":\"x", "{\"a\":1,"})
    EXPECT_NO_THROW(json::rawMember(broken, "a"));
}

TEST(JsonRaw, CompactRaw) {
  // White space between tokens goes, but the tokens stay nearly as typed: 2.50 keeps its zero,
  // 1e400 meets no range check, and escapes and bytes that are not UTF-8 pass through. What does
  // change is '<', '>', '&', U+2028 and U+2029 within strings, which are escaped as in write.
  struct Case {
    std::string in, want;
  } cases[] = {
      {" { \"a\" : [ 1 , 2.50 ,\n\t\"x y\" ] } ", R"({"a":[1,2.50,"x y"]})"},
      {R"("<b>&amp;</b>")", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {R"("\" \\ \n \u00e9 \ud800 \/")", R"("\" \\ \n \u00e9 \ud800 \/")"},
      {"\"\xff \xc3\"", "\"\xff \xc3\""},
      {"1e400", "1e400"},
      {"{\"k\\\"\" : \"v\"}", "{\"k\\\"\":\"v\"}"},
      {"[ ]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compactRaw(c.in), c.want) << c.in;
}

// ---- the Writer -------------------------------------------------------------------

TEST(JsonWriter, RecordsKeepCallOrder) {
  std::string out;
  // Appends to `out` as the calls arrive and sets commas and colons itself. In an object, key()
  // comes before the call that gives its value.
  json::Writer w(out);
  w.beginObject();
  w.key("z");
  w.integer(1);
  w.key("a");
  w.beginArray();
  w.string("<x>");
  w.null();
  w.boolean(false);
  w.number(0.5);
  // Raw text is compacted and its '&' escaped, but its members are not sorted: b stays before a.
  w.raw(" { \"b\" : 1, \"a\" : \"&\" } ");
  w.endArray();
  w.key("m");
  // A Value is written with its keys sorted, so y, b, a comes out as a, b, y, whereas the keys
  // given by hand stay in the order z, a, m.
  w.value(json::Object{{"y", 1}, {"b", json::Array{}}, {"a", json::Object{}}});
  w.endObject();
  EXPECT_EQ(out, R"({"z":1,"a":["\u003cx\u003e",null,false,0.5,{"b":1,"a":"\u0026"}],"m":{"a":{},"b":[],"y":1}})");
}

TEST(JsonWriter, Indented) {
  Value v = json::Object{
      {"b", json::Array{1, "two", json::Array{}, json::Object{}, json::Array{json::Object{{"k", nullptr}}}}},
      {"a", json::Object{{"y", true}, {"x", 1e21}}},
      {"e", json::Object{}},
  };
  // Two spaces for each level, with empty containers kept together as [] and {} at whatever depth
  // they stand.
  const char* want =
      "{\n"
      "  \"a\": {\n"
      "    \"x\": 1e+21,\n"
      "    \"y\": true\n"
      "  },\n"
      "  \"b\": [\n"
      "    1,\n"
      "    \"two\",\n"
      "    [],\n"
      "    {},\n"
      "    [\n"
      "      {\n"
      "        \"k\": null\n"
      "      }\n"
      "    ]\n"
      "  ],\n"
      "  \"e\": {}\n"
      "}";
  EXPECT_EQ(json::write(v, Indent::TwoSpaces), want);
  std::string compact = json::write(v);
  EXPECT_EQ(compact, R"({"a":{"x":1e+21,"y":true},"b":[1,"two",[],{},[{"k":null}]],"e":{}})");
  // Indenting the compact text has to give the same layout as writing the value with indent
  // directly.
  EXPECT_EQ(reformatted(compact, Indent::TwoSpaces), want);
  EXPECT_EQ(json::write(Value(json::Array{}), Indent::TwoSpaces), "[]");
  EXPECT_EQ(json::write(Value("s"), Indent::TwoSpaces), "\"s\"");

  std::string out;
  json::Writer w(out, Indent::TwoSpaces);
  w.beginObject();
  w.key("r");
  // Raw text stays compact even in an indented document: it loses its space and gains no line
  // breaks.
  w.raw("[1, 2]");
  w.key("s");
  w.beginArray();
  w.endArray();
  w.endObject();
  EXPECT_EQ(out, "{\n  \"r\": [1,2],\n  \"s\": []\n}");
}

// ---- reformat -----------------------------------------------------------------------

TEST(JsonReformat, AgreesWithWriteOfParse) {
  const std::string cases[] = {
      "0",
      "  -0  ",
      "\"top\"",
      "null",
      "[]",
      "{}",
      "[ [ ] , { } , [ [ ] ] ]",
      R"({"b":1,"a":2,"c":{"z":[],"y":{}}})",
      R"({"a":1,"a":2,"b":{"x":1,"x":{"deep":[1,2,{"q":1,"q":[]}]}},"a":3})",
      R"({"\u0062":1,"a":2,"b":3,"\u0061":4})",
      R"({"ab":1,"a":2,"a ":3,"a\u0000":4,"":5,"\u00e9":6,"z":7,"a\"":8,"\ud800":9,"\ufffd":10})",
      "{\"\xff\":1,\"\xc3\xa9\":2,\"\xef\xbf\xbd\":3,\"\xe2\x80\xa8\":4}",
      R"(["\u003c\u2028", "\ud83d\ude00", "\ud800\udbff\udfff", "a\/b", "<>&", "\u0000\u001f"])",
      "[\"\xe2\x80\xa8 raw \xe2\x80\xa9\", \"bad \xff\xfe\xc3 bytes\", \"\xed\xa0\x80\"]",
      "[1, 1.0, 1.50, -0.0, 1e21, 1e20, 1e-7, 0.000001, 1E+2, 5e-324, 1e-400, 9007199254740993]",
      "[123456789012345678901234567890, 0.1, 0.30000000000000004, 100, 12345678901234567]",
      R"({"k":[{"b":{"d":1,"c":2},"a":[{"y":1,"x":2}]},{"b":1,"a":{"b":{"b":1,"a":2},"a":1}}]})",
      "[\n  {\n    \"id\" : 1 ,\n    \"tags\" : [ \"a\" , \"b\" ]\n  }\n]\n",
      R"({"a":{"a":{"a":{"a":{"b":1,"a":2}}}},"A":[[[[{"c":1,"b":2}]]]]})",
  };
  for (const auto& text : cases) {
    for (Indent indent : {Indent::None, Indent::TwoSpaces}) {
      EXPECT_EQ(reformatted(text, indent), json::write(json::parse(text), indent)) << text;
    }
  }
}

// Keys that are prefixes of each other, share long beginnings, hold NUL
// or bytes above 0x7f, are written with and without escapes, and repeat.
TEST(JsonReformat, SortsKeysByTheirBytes) {
  std::vector<std::string> keys = {
      R"()",
      R"(a)",
      R"(aa)",
      R"(aaa)",
      R"(aaaa)",
      R"(aaaaaaa)",
      R"(aaa\u0000)",
      R"(aa\u0000a)",
      R"(aab)",
      R"(abcdefgh)",
      R"(abcdefgh1)",
      R"(abcdefgh2)",
      R"(abcdefg\u00e9)",
      "abcdefg\xc3\xa9x",
      R"(\u0000)",
      R"(\u0000\u0000)",
      R"(\u0061aa)",
      R"(a\u0061a)",
      R"(\ud800)",
      "\xef\xbf\xbd",
      R"(ab\"c)",
      R"(ab\\c)",
      "ab c",
      R"(\u00ff)",
      "\xff",
      "\xff\xff",
      R"(x\ny)",
      "zzzzzzzzzzzzzzzzzzzz",
      "zzzzzzzzzzzzzzzzzzzzz",
      "zzzzzzzzzzzzzzzzzzzy",
  };
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::shuffle(keys.begin(), keys.end(), rng);
    std::string text = "{";
    // Ten members more than there are keys: the index wraps round, so the first ten keys appear
    // twice. The value is the position i, which shows which of the repeats was kept.
    for (std::size_t i = 0; i < keys.size() + 10; ++i) {
      if (i) text += ',';
      text += "\"" + keys[i % keys.size()] + "\":" + std::to_string(i);
    }
    text += "}";
    EXPECT_EQ(reformatted(text), json::write(json::parse(text))) << text;
  }
  // The order itself, for a few: byte order of the decoded keys.
  EXPECT_EQ(reformatted(R"({"b":1,"a\u0000":2,"":3,"a":4,"\u00e9":5,"A":6,"a\u0000":7})"),
            "{\"\":3,\"A\":6,\"a\":4,\"a\\u0000\":7,\"b\":1,\"\xc3\xa9\":5}");
}

// A random document with everything that can go wrong: duplicate keys, keys
// with escapes, unsorted members, odd white space, numbers in all forms,
// escapes, invalid UTF-8.
std::string generate(std::mt19937_64& rng, std::size_t size, bool oracleSafe) {
  // Works with a stack and not by recursion: `open` holds the containers still to be closed, and
  // `first` tells for each whether it still awaits its first member. With oracleSafe set, keys are
  // unique and the bad strings are left out, since nlohmann/json refuses invalid UTF-8.
  std::string out;
  const char* keys[] = {"id", "name", "a", "b", "ab", "a\\u0062", "\\u0061", "x y", "\xc3\xa9", "", "z", "<k>"};
  const char* strings[] = {"plain",       "with \\\"quotes\\\"", "\\ud83d\\ude00", "<tag>&", "tab\\tnl\\n",
                           "caf\xc3\xa9", "\xe2\x80\xa8",        "\\u2029",        "\\/",    "\\u0000"};
  const char* badStrings[] = {"\xff", "\\ud800", "\xc3(", "\\udc00\\ud800"};
  const char* numbers[] = {"0",
                           "-0",
                           "1",
                           "-17",
                           "2.5",
                           "1.0",
                           "1e21",
                           "1e-7",
                           "0.000001",
                           "1E+2",
                           "123456789012345678901",
                           "9007199254740993",
                           "3.14159",
                           "-2.5e-3",
                           "1e-400",
                           "0.1",
                           "100",
                           "5e-324",
                           "1.7976931348623157e308",
                           "12345.678900"};
  auto space = [&] {
    // The empty string is listed three times, so about three gaps in seven hold no space. The
    // other entries consist of white space that JSON allows.
    static const char* ws[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    out += ws[rng() % 7];
  };
  std::vector<char> open;  // the containers: '{' or '['
  std::vector<bool> first;
  auto scalar = [&] {
    switch (rng() % 6) {
      case 0:
      case 1: out += numbers[rng() % std::size(numbers)]; break;
      case 2:
      case 3:
        out += '"';
        // Without oracleSafe about one string in five is a bad one, with broken UTF-8 or unpaired
        // surrogates.
        out += !oracleSafe && rng() % 5 == 0 ? badStrings[rng() % std::size(badStrings)]
                                             : strings[rng() % std::size(strings)];
        out += '"';
        break;
      case 4: out += rng() % 2 ? "true" : "false"; break;
      default: out += "null";
    }
  };
  auto value = [&] {
    // Limits the nesting to eight containers: with eight open a scalar is the one choice left, and
    // below that about one value in three opens a new container.
    if (open.size() < 8 && rng() % 3 == 0) {
      open.push_back(rng() % 2 ? '{' : '[');
      first.push_back(true);
      out += open.back();
    } else {
      scalar();
    }
  };
  out += '{';
  open.push_back('{');
  first.push_back(true);
  // The random close needs more than one open container, so the root stays open until the text has
  // grown past `size`. From then on each round closes one level, and the loop ends with the root.
  while (!open.empty()) {
    space();
    bool closeNow = out.size() > size || (open.size() > 1 && rng() % 6 == 0);
    if (closeNow) {
      out += open.back() == '{' ? '}' : ']';
      open.pop_back();
      first.pop_back();
      continue;
    }
    // The comma is settled before value() runs, as that may push a container and change what
    // back() refers to.
    if (!first.back()) out += ',';
    first.back() = false;
    space();
    if (open.back() == '{') {
      // Unique keys for the oracle; otherwise half repeat, often in the same object.
      bool unique = oracleSafe || rng() % 2;
      out += '"';
      out += keys[rng() % std::size(keys)];
      // The text's length grows from member to member, and no key in the table ends in a digit
      // once decoded, so this suffix makes the key unique in the whole document.
      if (unique) out += std::to_string(out.size());
      out += "\"";
      space();
      out += ':';
      space();
    }
    value();
  }
  return out;
}

TEST(JsonReformat, AgreesOnGeneratedDocuments) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 30; ++i) {
    // Twenty-nine small documents and a last one of over 1 MiB, long enough for reformat to hand
    // it out in several pieces.
    std::size_t size = i < 29 ? 2000 : 1 << 20;
    std::string text = generate(rng, size, false);
    ASSERT_GT(text.size(), size);
    ASSERT_TRUE(json::valid(text)) << parseError(text);
    Value v = json::parse(text);
    for (Indent indent : {Indent::None, Indent::TwoSpaces}) {
      std::size_t pieces = 0;
      std::string out = reformatted(text, indent, &pieces);
      EXPECT_EQ(out, json::write(v, indent)) << text.substr(0, 2000);
      // A lower bound that allows pieces of 128 KiB on average: an output of 1 MiB has to arrive
      // in at least 8, so output held back in one large buffer would fail.
      EXPECT_GE(pieces, out.size() / (128 << 10));  // about 64 KiB each
      if (text.size() > 1000000) {
        EXPECT_GT(pieces, 4u);
      }
    }
  }
}

TEST(JsonReformat, LongStringsGoOutInPieces) {
  std::string s(3 << 20, 'a');
  // 997 is odd, so the place of the '<' shifts against blocks of 16 bytes or of any other power of
  // two, and the plain runs between them end at varying offsets.
  for (std::size_t i = 0; i < s.size(); i += 997) s[i] = '<';
  // Every byte of the last one grows sixfold.
  std::string text = "[\"" + s + "\", \"" + s + "\\n\", \"" + std::string(1 << 20, '&') + "\"]";
  std::size_t pieces = 0;  // reformatted() checks that each is under 1 MiB
  EXPECT_EQ(reformatted(text, Indent::TwoSpaces, &pieces), json::write(json::parse(text), Indent::TwoSpaces));
  // The output is some 12 MiB, two strings of about 3 and one that grows from 1 to 6, so more than
  // 100 pieces means an average below 128 KiB.
  EXPECT_GT(pieces, 100u);
}

// Strings are copied in blocks of 16 bytes up to the first byte that needs
// work: such bytes at every place in a block and across its edge, in
// values, in keys and at the very end of the text must come out as
// write(parse()) puts them.
TEST(JsonReformat, StringsWithWorkAtEveryPlaceInABlock) {
  // Escapes come first, then characters that have to be escaped on output, valid characters of two
  // to four bytes, and lastly sequences that are cut short or invalid.
  const std::string specials[] = {
      "\\n",
      "\\\"",
      "\\u00e9",
      "\\ud83d\\ude00",
      "\\ud800",
      "\\u2028",
      "\\u003c",
      "<",
      ">&",
      "\xc3\xa9",
      "\xe6\x9d\xb1\xe4\xba\xac",
      "\xf0\x9f\x9a\x80",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xff",
      "\xe2\x82",
      "\xf0\x9f\x9a",
      "\xed\xa0\x80",
  };
  for (const auto& special : specials) {
    // Lengths from 0 to 35 pass two block edges, so the special text starts at each offset in a
    // block and also lies across an edge. The tail has before % 19 characters: with 0 or 19 in
    // front it is empty, which puts the special text right before the closing quote.
    for (std::size_t before = 0; before < 36; ++before) {
      std::string body = std::string(before, 'a') + special + std::string(before % 19, 'b');
      std::string quoted = "\"" + body + "\"";
      for (const std::string& text :
           {quoted, "[" + quoted + "," + quoted + "]", "{" + quoted + ":" + quoted + ",\"k\":1}"}) {
        ASSERT_TRUE(json::valid(text)) << text;
        for (Indent indent : {Indent::None, Indent::TwoSpaces}) {
          EXPECT_EQ(reformatted(text, indent), json::write(json::parse(text), indent)) << text;
        }
      }
    }
  }
  // Numbers copied as they stand, short of the end of the text and near it.
  for (const std::string text : {"1", "-0.5", "[0.000001,123456789012345]", "123456789012345",
                                 "-0.00000123456789012345", "{\"a\":-0.00000123456789012345}"}) {
    EXPECT_EQ(reformatted(text, Indent::TwoSpaces), json::write(json::parse(text), Indent::TwoSpaces)) << text;
  }
}

// Objects whose members are many containers, short and long, nested, so
// that pass 2 both reads over short ones and looks long ones up.
TEST(JsonReformat, ManyMemberContainers) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) {
    // 7919 shares no factor with 20000, so the product modulo 20000 gives each number below 20000
    // once: the keys are distinct but far from sorted. The product stays under 160 million and
    // fits an int.
    std::string k = "\"k" + std::to_string((i * 7919) % 20000) + "\":";
    if (i) text += ',';
    switch (i % 4) {
      case 0: text += k + "[]"; break;
      // The strings here and in the default case contain closing brackets, there after an escaped
      // quote. The end of a container can therefore be found only by reading strings as strings,
      // not by counting brackets.
      case 1: text += k + "{\"b\":[1,{\"y\":2,\"x\":\"}]\"}],\"a\":{}}"; break;
      case 2:
        // Long partly through content and partly through white space: the 80 blanks count in the
        // source but vanish from the output.
        text +=
            k + "{\"long\":\"" + std::string(100, 'x') + "\",\"in\":{\"z\":[" + std::string(80, ' ') + "],\"a\":1}}";
        break;
      default: text += k + "[{\"s\":\"\\\"]}\"}, [[[" + std::string(70, ' ') + "]]], {}]";
    }
  }
  text += "}";
  ASSERT_TRUE(json::valid(text)) << parseError(text);
  Value v = json::parse(text);
  EXPECT_EQ(reformatted(text), json::write(v));
  EXPECT_EQ(reformatted(text, Indent::TwoSpaces), json::write(v, Indent::TwoSpaces));

  // Only short ones, none of them recorded (this once cost a block each).
  std::string shortOnes = "{";
  // The same key 300000 times, then once more with another value; just that last member is left in
  // the output.
  for (int i = 0; i < 300000; ++i) shortOnes += i ? ",\"a\":[]" : "\"a\":[]";
  shortOnes += ",\"a\":{\"b\":1}}";
  EXPECT_EQ(reformatted(shortOnes), R"({"a":{"b":1}})");
}

// nlohmann/json as an independent reader: what we write reads back as the
// same document (numbers compared as doubles).
bool sameDocument(const nlohmann::json& a, const nlohmann::json& b) {
  // Numbers come before the check of types: 1.0 is written as 1, which nlohmann/json reads as an
  // integer, and comparing types would report a difference that does not matter here.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes it is enough to find the keys of a in b; b has no room for further ones.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !sameDocument(it.value(), b[it.key()])) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!sameDocument(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

TEST(JsonReformat, OutputReadsBackInAnotherParser) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20; ++i) {
    std::string text = generate(rng, 20000, true);
    ASSERT_GT(text.size(), 20000u);
    // The source is read by nlohmann/json as well, so neither side of the comparison rests on the
    // parser under test.
    auto original = nlohmann::json::parse(text);
    for (Indent indent : {Indent::None, Indent::TwoSpaces}) {
      std::string ours = reformatted(text, indent);
      EXPECT_TRUE(sameDocument(nlohmann::json::parse(ours), original)) << text.substr(0, 500);
    }
  }
}

}  // namespace
