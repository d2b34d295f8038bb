/*
 * These tests hold the JSON parser, writer and reformatter against fixed tables and against each
 * other. The rule behind much of the file is that reformatting a text gives, byte for byte, what
 * parsing it and writing the value gives, compact or indented. Small helpers join the pieces the
 * reformatter hands to its sink and turn parse errors into strings, so that one table row can
 * check both paths. Larger inputs come from generators with fixed seeds, which makes a failure
 * repeatable. Where agreement between the library's own paths is not enough, the standard
 * conversions, a hand-built expected text or nlohmann/json serve as the judge.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

using json::Indent;
using json::Value;

namespace {

// Joins what the sink receives into one string and checks each piece on the way. A ParseError is
// not caught and ends the calling test. The counter behind pieces is only incremented, so the
// caller must set it to zero first.
std::string reformatted(std::string_view text, Indent indent = Indent::None, std::size_t* pieces = nullptr) {
  std::string out;
  json::reformat(text, indent, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    // The bound is strict: a piece of 1048576 bytes already fails. This is what shows that long
    // output is streamed rather than handed over whole.
    EXPECT_LT(piece.size(), 1u << 20);
    // The bytes are copied at once, so the result does not depend on how long the view stays valid
    // after the sink returns.
    out += piece;
    if (pieces) ++*pieces;
  });
  return out;
}

// "" when a == b, else where they part and a little of each from there:
// long texts make unreadable failure messages.
std::string difference(std::string_view a, std::string_view b) {
  if (a == b) return "";
  // The search stops at the shorter length, so neither view is read past its end. When one text is
  // a prefix of the other, i equals the shorter size, which substr still accepts: "abc" against
  // "abcd" gives byte 3 of 3/4, with nothing on the left and "d" on the right.
  std::size_t i = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin();
  return "differ at byte " + std::to_string(i) + " of " + std::to_string(a.size()) + "/" + std::to_string(b.size()) +
         ": " + std::string(a.substr(i, 40)) + " | " + std::string(b.substr(i, 40));
}

// Success gives a fixed text instead of an empty string, so a row that expected an error fails
// with a readable mismatch. Only ParseError is caught; another exception type would end the test.
std::string parseError(std::string_view text) {
  try {
    json::parse(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "(no error)";
}

// The counterpart of parseError for reformat, so that both can be held to the same message. It
// also checks that the sink stays untouched when the text is bad: a caller that streams to a file
// or socket must not have sent half a document before the error appears.
std::string reformatError(std::string_view text) {
  bool touched = false;
  try {
    // The sink only records that it was called; the flag is looked at in the error path alone,
    // since output is expected when the text is good.
    json::reformat(text, Indent::TwoSpaces, [&](std::string_view) { touched = true; });
  } catch (const json::ParseError& e) {
    EXPECT_FALSE(touched) << "sink called before the error";
    return e.what();
  }
  return "(no error)";
}

// ---- numbers ----------------------------------------------------------------

TEST(JsonNumber, EcmaScriptForm) {
  // Plain digits are expected from 0.000001 up to but not including 1e21, and exponent form
  // outside that range. Negative zero keeps its sign, which ECMAScript's own conversion drops. The
  // literal 9007199254740993.0 is 2^53 + 1, which no double can hold, so it is already ...992
  // before the writer sees it.
  struct Case {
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
    std::string s;
    // The free function must give the same text as the writer does for a whole value.
    json::appendNumber(s, c.in);
    EXPECT_EQ(s, c.want);
  }
}

TEST(JsonNumber, ExactIntegers) {
  // The largest 64-bit integer would become 9223372036854775808 if it went through a double, so
  // this row shows that integers are written from their own digits.
  EXPECT_EQ(json::write(Value(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(json::write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json::write(Value(1LL << 60)), "1152921504606846976");
  EXPECT_EQ(json::write(Value(-5)), "-5");
  EXPECT_EQ(json::write(Value(0u)), "0");
  EXPECT_TRUE(Value(7).isInteger());
  EXPECT_TRUE(Value(7).isNumber());
  EXPECT_EQ(Value(7).asNumber(), 7.0);
  // An integer and a double of the same mathematical value are equal, although only one of them
  // reports isInteger().
  EXPECT_EQ(Value(7), Value(7.0));
  // Comparing by converting the integer to double would round 2^53 + 1 down to 2^53 and call these
  // two equal; the comparison has to be exact.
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
      // The bad number sits behind a good element inside an array, so the error has to come out of
      // a nested value and not just from the top level.
      json::write(Value(json::Array{1, c.in}));
      ADD_FAILURE() << "no error for " << c.want;
    } catch (const platform::Error& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

// Each text is read to the nearest double and that double is written in its shortest form. The
// smallest positive double is about 4.94e-324, so 2e-324 lies below half of it and becomes 0,
// while 3e-324 lies above half and becomes 5e-324. Underflow is thus not an error, and it keeps
// the sign.
TEST(JsonNumber, ParsedNumbersPassThroughDouble) {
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
    // Even a text without point or exponent, such as 9007199254740993, gives a double, which is
    // why its last digit changes to 2.
    EXPECT_FALSE(v.isInteger()) << "parsed numbers are doubles";
    EXPECT_EQ(json::write(v), c.want) << c.in;
    EXPECT_EQ(reformatted(c.in), c.want) << c.in;
  }
  // The sign bit is read directly because -0.0 == 0.0 holds and an ordinary comparison would not
  // notice a lost sign.
  EXPECT_TRUE(std::signbit(json::parse("-1e-400").asNumber()));
}

// The grammar puts no limit on a number's size, so valid() accepts what parse() and reformat()
// must refuse. Where two numbers are too large, the first one is reported: in the third row
// 1.8e308, which starts after the five bytes {"a":, is named at offset 5 and 1e999 is not
// mentioned.
TEST(JsonNumber, OutOfRangeIsValidButCannotBeParsed) {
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
  // The exponent itself does not fit a 64-bit integer, so checking the syntax must not depend on
  // converting it.
  EXPECT_TRUE(json::valid("[-1e99999999999999999999]"));
}

// A long number is quoted by its first 40 bytes and its length, so that a
// hostile 100 KB number does not become a 100 KB error line.
TEST(JsonNumber, OutOfRangeMessageQuotesALongNumberShort) {
  // Exactly 40 bytes, the longest number quoted whole. With e400 added it has 44 bytes and is cut;
  // 36 of its digits with e400 make 40 and are not. A minus sign counts as one of the 40 bytes,
  // which leaves room for 39 nines in the last row, while the leading space only moves the offset
  // to 1.
  std::string forty = "1234567890123456789012345678901234567890";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {forty + "e400", "number " + forty + "... (44 bytes) is out of range at offset 0"},
      {"[" + forty.substr(0, 36) + "e400]", "number " + forty.substr(0, 36) + "e400 is out of range at offset 1"},
      {"1" + std::string(400, '0'), "number 1" + std::string(39, '0') + "... (401 bytes) is out of range at offset 0"},
      {" -" + std::string(100000, '9'),
       "number -" + std::string(39, '9') + "... (100001 bytes) is out of range at offset 1"},
  };
  for (const auto& c : cases) {
    // The length of a number has no bearing on its validity, even at 100001 bytes.
    EXPECT_TRUE(json::valid(c.in));
    EXPECT_EQ(parseError(c.in), c.want);
    EXPECT_EQ(reformatError(c.in), c.want);
  }
}

// The option replaces only numbers too large for a double. 1e-400 is too small instead and still
// becomes 0, as it does without the option.
TEST(JsonNumber, OutOfRangeCanDecodeAsNull) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1e400", "null"},
      {"{\"a\":1e400,\"b\":2}", "{\"a\":null,\"b\":2}"},
      {"[-1e999, 1e-400, 1.5]", "[null,0,1.5]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(json::parse(c.in, json::OutOfRange::Null)), c.want) << c.in;
  // Syntax errors still fail.
  EXPECT_THROW(json::parse("[1e400,]", json::OutOfRange::Null), json::ParseError);
}

// A whole number below 1e21 as ECMAScript writes it: the shortest digits
// that read back (std::to_chars finds them), then zeros.
std::string wholeByToChars(double d) {
  char buf[64];
  // The sign is taken off here and put back at the end, so that the digits can be collected
  // without it. Example: 1500 gives "1.5e+03", hence the digits "15" and the exponent 3.
  char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific).ptr;
  std::string_view sci(buf, end - buf);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // stoi accepts the plus sign and the leading zero of "+03".
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // A whole number with exponent e has e + 1 digits, so "15" with exponent 3 is filled up to
  // "1500". This relies on d being whole: for 1.5 the same line would cut off the 5.
  digits.resize(exponent + 1, '0');
  return (d < 0 ? "-" : "") + digits;
}

// Whole numbers and integer texts take short cuts around the general
// conversions; std::to_chars and std::from_chars are the judges.
TEST(JsonNumber, WholeNumbersAgreeWithTheGeneralConversions) {
  std::mt19937_64 rng(53);
  std::vector<double> wholes;
  // Below a power of two the doubles lie half as far apart as above it, which makes the range of
  // decimals that read back lopsided and the shortest digits easy to get wrong.
  for (int e = 50; e < 64; ++e) wholes.push_back(std::ldexp(1.0, e));  // powers of two
  // Runs over 1e15, 1e16, 1e17 and 1e18. From 1e17 on, neighbouring doubles are 16 or more apart,
  // so p + 2 falls back to p; at the smaller powers it is a different number that needs its last
  // digit.
  for (double p = 1e15; p < 1e19; p *= 10) wholes.insert(wholes.end(), {p, p + 2, p * 3});
  wholes.insert(wholes.end(), {9007199254740993.0, 9007199254740994.0, 18014398509481990.0, 9999999999999998976.0});
  for (int i = 0; i < 20000; ++i) {
    // Dropping 0 to 11 bits spreads the values over lengths around the 53 bits a double holds
    // exactly. They stay at or below 2^64, about 1.8e19, and so under the 1e21 that wholeByToChars
    // needs.
    std::uint64_t u = rng() >> (rng() % 12);
    wholes.push_back(static_cast<double>(u));
    // 53 random bits fit a double exactly, and scaling by 2^0 to 2^11 keeps the result whole.
    wholes.push_back(std::floor(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 12))));
  }
  for (double d : wholes) {
    // Each value is tried with both signs; ASSERT stops at the first failure instead of printing
    // thousands.
    for (double v : {d, -d}) ASSERT_EQ(json::write(Value(v)), wholeByToChars(v)) << v;
  }
  for (int i = 0; i < 20000; ++i) {
    std::string text = i % 2 ? "-" : "";
    // 1 to 21 digits run from numbers that a double holds exactly to those that fit no 64-bit
    // integer, which has at most 20 digits.
    std::size_t digits = 1 + rng() % 21;
    // The first digit is 1 to 9 because JSON allows no leading zero before further digits.
    text += static_cast<char>('1' + rng() % 9);
    for (std::size_t k = 1; k < digits; ++k) text += static_cast<char>('0' + rng() % 10);
    double want = 0;
    // from_chars takes the leading minus sign and rounds to the nearest double, so the parser must
    // match it exactly, not just closely.
    std::from_chars(text.data(), text.data() + text.size(), want);
    ASSERT_EQ(json::parse(text).asNumber(), want) << text;
  }
}

// Numbers already in shortest form are copied by reformat; all others go
// through double. Both ways must agree with write(parse(...)).
TEST(JsonNumber, ReformatAgreesOnManyNumbers) {
  std::mt19937_64 rng(42);
  std::string doc = "[";
  char buf[400];  // "%.6f" of 1e308 has 315 characters
  for (int i = 0; i < 20000; ++i) {
    double d;
    switch (i % 5) {
      // A full 53-bit whole number scaled by 2^-100 to 2^99. The remainder is cast to int before
      // 100 is taken off; in unsigned arithmetic a small remainder would wrap to a huge exponent.
      case 0: d = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 100); break;
      case 1: d = static_cast<double>(rng() % 1000000000000000ull) / std::pow(10.0, rng() % 25); break;
      case 2: d = static_cast<double>(static_cast<std::int64_t>(rng())) / 7; break;
      case 3: d = static_cast<double>(rng() % 100000) * std::pow(10.0, static_cast<int>(rng() % 40) - 20); break;
      default: {
        std::uint64_t bits = rng();
        // Random bits reach exponents the other cases do not. They can also form infinities and
        // NaN, which JSON cannot express, so those are replaced by 1.
        std::memcpy(&d, &bits, 8);
        if (!std::isfinite(d)) d = 1;
      }
    }
    const char* fmt[] = {"%.17g", "%.15g", "%.6f", "%.3e", "%.1f"};
    // The formats differ in how far they are from the shortest form: "%.6f" leaves zeros to drop,
    // as in 2.500000, and turns a tiny negative number into -0.000000, which must come out as -0,
    // while "%.17g" often gives more digits than needed.
    std::snprintf(buf, sizeof buf, fmt[rng() % 5], d);
    if (i) doc += ',';
    doc += buf;
  }
  // These stand on both sides of a rule: 0.000001 keeps plain digits and 0.0000001 turns to an
  // exponent, 15 digits stand beside 16, and 0.10 and 10.0 carry zeros that must go.
  doc += ",0.000001,0.0000001,123456789012345,1234567890123456,0.10,10.0,-0.0,-0";
  // Exponents and digit counts around where numbers are laid out without
  // going through a double.
  doc += ",-0e5,0.000e-5,1E21,1e20,100e-2,0.00001e1,123456789012345e-20,1234567890123456e-5,1e300,1e-300";
  doc += ",9.99999999999999e300,1.5e-301,1e-306,1e-307,1e308,120.50e1,0.0012300e+3,-45e-1,7e0";
  // At both ends of the normal range.
  doc += ",2.5e300,1.7976931348623e308,-9.99999999999999e307,179.769313486231e306,2.2250738585072e-308";
  // 4.9e-324 reads as the smallest positive double and is written 5e-324, so even a text of two
  // digits may change.
  doc += ",1.0e-307,-9.9e-307,0.00001e-302,4.9e-324,1.7976931348623157e308]";
  // The parse error is added to the message because a bad generated number would otherwise be hard
  // to find in so long a text.
  ASSERT_TRUE(json::valid(doc)) << parseError(doc);
  EXPECT_EQ(reformatted(doc), json::write(json::parse(doc)));
}

// ---- strings ------------------------------------------------------------------

TEST(JsonString, Escapes) {
  struct Case {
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
    // The string starts with an "x" to show that appendString adds to what is there and does not
    // replace it.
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
    // Such input can stand between quotes unchanged and still be a legal JSON string. The test
    // above takes its bytes as unsigned char; as signed ones, 0x80 and above would be negative,
    // count as below 0x20 and leave out the UTF-8 rows.
    if (literal) {
      std::string text = "\"" + c.in + "\"";
      // The parsed value holds the raw bytes, even invalid ones; they are replaced only when
      // written.
      EXPECT_EQ(json::parse(text).asString(), c.in) << c.want;
      EXPECT_EQ(reformatted(text), c.want);
    }
  }
}

// The writer escapes long strings piece by piece; where a piece ends
// nothing changes, whatever byte stands there.
TEST(JsonString, LongStringsEscapeOnlyWhatNeedsIt) {
  // Pairs the bytes put into the string with what the writer must make of them. The plain "a" is
  // the control row in which nothing is special.
  struct Special {
    std::string in, out;
  } specials[] = {
      {"a", "a"}, {"<", "\\u003c"}, {"\xe2\x80\xa8", "\\u2028"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"}};
  // The lengths sit just below, at and just above multiples of 8192, where a string ends close to
  // a piece boundary.
  for (std::size_t n : {8191u, 8192u, 8193u, 16384u, 16385u, 3u * 8192 + 1}) {
    for (std::size_t at : {std::size_t{0}, n / 2, std::size_t{8191}, std::size_t{8192}, n - 1}) {
      // Not every place exists in every length: for 8191 bytes the places 8191 and 8192 are both
      // past the end.
      if (at >= n) continue;
      for (const auto& special : specials) {
        std::string s(n, 'a'), want(n, 'a');
        // One 'a' gives way to the whole special text, so the string may grow. At place 8191 the
        // three bytes of U+2028 begin in one stretch of 8192 bytes and end in the next, and must
        // still be seen as one character.
        s.replace(at, 1, special.in);
        want.replace(at, 1, special.out);
        SCOPED_TRACE(std::to_string(n) + " bytes, " + special.out + " at " + std::to_string(at));
        EXPECT_EQ(difference(json::write(Value(s)), "\"" + want + "\""), "");
        EXPECT_EQ(difference(reformatted("\"" + s + "\""), "\"" + want + "\""), "");
      }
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
    // Reformatting works on the escaped text and must reach the same output as writing the decoded
    // string.
    EXPECT_EQ(reformatted(c.in), json::write(Value(c.want))) << c.in;
  }
  // Decoded characters are written by the same rules as raw ones.
  EXPECT_EQ(json::write(json::parse(R"("\u003c\u2028\ud800\/\u007f\u001F")")),
            "\"\\u003c\\u2028\xef\xbf\xbd/\x7f\\u001f\"");
}

// ---- parse errors and validity ------------------------------------------------------

TEST(JsonParse, ErrorMessages) {
  // Input that stops too early gets one message without an offset; a wrong byte is quoted with its
  // offset counted from 0. In "007" the first 0 is a complete number, so the fault is the stray 0
  // at offset 1. A byte order mark is not skipped. The row with a NUL passes its length, since the
  // string would otherwise end before it.
  struct Case {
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
    EXPECT_EQ(parseError(c.in), c.want) << c.in;
    // Both paths must give the same words and the same offset.
    EXPECT_EQ(reformatError(c.in), c.want) << c.in;
    EXPECT_FALSE(json::valid(c.in)) << c.in;
  }
}

TEST(JsonParse, ValidTexts) {
  // Includes texts that look doubtful but are accepted: a raw 0x7f or invalid UTF-8 inside a
  // string, a repeated key, and white space around each token.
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
  // The pointer is used in the lines below, so a null one has to end the test here.
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->asArray().size(), 6u);
  EXPECT_EQ(b->asArray()[0].asNumber(), 1.0);
  EXPECT_EQ(b->asArray()[1].asString(), "x");
  EXPECT_TRUE(b->asArray()[2].asBool());
  EXPECT_FALSE(b->asArray()[3].asBool());
  EXPECT_TRUE(b->asArray()[4].isNull());
  EXPECT_TRUE(b->asArray()[5].isObject());
  EXPECT_EQ(v.find("a")->find("c")->asNumber(), -2.5);
  // A missing key gives a null pointer and no exception.
  EXPECT_EQ(v.find("zz"), nullptr);
  // Looking up a key in an array gives null as well, unlike the as...() accessors, which throw for
  // the wrong kind.
  EXPECT_EQ(b->find("a"), nullptr);
  // The text had "b" first, but the written object has its keys in sorted order.
  EXPECT_EQ(json::write(v), R"({"a":{"c":-2.5},"b":[1,"x",true,false,null,{}]})");
}

TEST(JsonParse, AccessorsCheckTheKind) {
  Value s("x");
  EXPECT_THROW(s.asNumber(), platform::Error);
  EXPECT_THROW(s.asArray(), platform::Error);
  EXPECT_THROW(Value().asString(), platform::Error);
  EXPECT_THROW(Value(1.5).asInteger(), platform::Error);
  // The parsed 42 is a double, yet asInteger() accepts it because it is whole; the 1.5 above is
  // refused.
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
  const char* text = R"({"z":1,"a":[1],"z":[2,{"k":1,"k":2}],"a":"last"})";
  // The last value wins by its place in the text, while the place in the output follows the sorted
  // keys. The rule holds at each level, as the inner "k" shows.
  EXPECT_EQ(json::write(json::parse(text)), R"({"a":"last","z":[2,{"k":2}]})");
  EXPECT_EQ(reformatted(text), R"({"a":"last","z":[2,{"k":2}]})");
}

TEST(JsonParse, DepthLimit) {
  for (char open : {'[', '{'}) {
    // Builds depth containers around a single 1. An object level opens with the five bytes {"k":
    // and an array level with one, which the offset below depends on.
    auto nested = [open](std::size_t depth) {
      std::string s;
      for (std::size_t i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\":";
      s += "1";
      for (std::size_t i = 0; i < depth; ++i) s += open == '[' ? ']' : '}';
      return s;
    };
    // 10000 levels are still allowed, so the limit is inclusive.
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
    // The error points at the opening bracket of level 10001. Ten thousand openers come before it,
    // of one byte each for arrays and five for objects, which gives offset 10000 or 50000.
    std::size_t at = open == '[' ? 10000 : 10000 * 5;
    std::string want = "exceeded max depth at offset " + std::to_string(at);
    EXPECT_FALSE(json::valid(deep));
    EXPECT_EQ(parseError(deep), want);
    EXPECT_EQ(reformatError(deep), want);
  }
}

// Values as deep as the parser allows are copied, compared, written and
// destroyed with the machine stack of the sanitizer build to spare.
TEST(JsonValue, DeepestValuesCopyWriteAndDestroy) {
  for (std::string_view open : {"[", "{\"k\":", "[{\"a\":1,\"b\":"}) {
    // The third opener starts two levels at once, an array and an object, so half the repeats
    // reach the same depth of 10000.
    std::size_t levels = open.front() == '[' && open.size() > 1 ? 5000 : 10000;
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += "\"leaf\"";
    // The closer is picked from the opener: "[" alone needs "]", the long mixed one needs "}]",
    // and the five-byte {"k": needs "}".
    for (std::size_t i = 0; i < levels; ++i) text += open == "[" ? "]" : open.size() > 5 ? "}]" : "}";
    SCOPED_TRACE(text.substr(0, 20));
    // Held by pointer so that the original can be destroyed at a chosen moment.
    auto v = std::make_unique<Value>(json::parse(text));
    Value copy(*v);
    Value assigned;
    assigned = copy;
    // The original goes before the copy is used, so a copy that still shared parts with it would
    // show up below.
    v.reset();
    EXPECT_EQ(difference(json::write(copy), text), "");
    EXPECT_TRUE(copy == assigned);
    // Assigning over a deep value destroys the old one; so does assigning
    // a part of a value to the whole (a copy of it is taken first).
    assigned = Value(1);
    EXPECT_EQ(json::write(assigned), "1");
    copy = copy.isArray() ? copy.asArray()[0] : *copy.find("k");
    // Replacing the value by its child strips one level from the text. In front that is five bytes
    // for {"k": and one for "["; the mixed shape also loses only its "[", since its child is the
    // object inside. At the end it is one byte in each case.
    std::size_t head = copy.isObject() && open.size() == 5 ? 5 : 1;
    EXPECT_EQ(difference(json::write(copy), text.substr(head, text.size() - head - 1)), "");
  }
}

// ---- the Writer -------------------------------------------------------------------

TEST(JsonWriter, RecordsKeepCallOrder) {
  std::string out;
  json::Writer w(out);
  // In an object a key() call comes before the value it names, and each begin call is closed by
  // its matching end call. Between such calls the writer puts the commas and colons itself.
  w.beginObject();
  w.key("z");
  w.integer(1);
  w.key("a");
  w.beginArray();
  w.string("<x>");
  w.null();
  w.boolean(false);
  w.number(0.5);
  // Raw text is tidied but not rebuilt: the spaces go and the & is escaped, while "b" stays before
  // "a".
  w.raw(" { \"b\" : 1, \"a\" : \"&\" } ");
  w.endArray();
  w.key("m");
  // A Value passed whole has its members sorted, so y, b, a come out as a, b, y, unlike the keys
  // written one by one.
  w.value(json::Object{{"y", 1}, {"b", json::Array{}}, {"a", json::Object{}}});
  w.endObject();
  // The string is compared while the writer still exists, so the text has to be complete once
  // endObject() returns.
  EXPECT_EQ(out, R"({"z":1,"a":["\u003cx\u003e",null,false,0.5,{"b":1,"a":"\u0026"}],"m":{"a":{},"b":[],"y":1}})");
}

TEST(JsonWriter, Indented) {
  // Members are given out of order and empty containers stand at several depths. Empty ones stay
  // on one line as [] or {}, and there is no newline after the last brace.
  Value v = json::Object{
      {"b", json::Array{1, "two", json::Array{}, json::Object{}, json::Array{json::Object{{"k", nullptr}}}}},
      {"a", json::Object{{"y", true}, {"x", 1e21}}},
      {"e", json::Object{}},
  };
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
  // The compact text must lead back to the same indented form, which ties reformat to the writer
  // here too.
  EXPECT_EQ(reformatted(compact, Indent::TwoSpaces), want);
  EXPECT_EQ(json::write(Value(json::Array{}), Indent::TwoSpaces), "[]");
  EXPECT_EQ(json::write(Value("s"), Indent::TwoSpaces), "\"s\"");

  std::string out;
  json::Writer w(out, Indent::TwoSpaces);
  w.beginObject();
  w.key("r");
  // Raw text stays compact even in an indenting writer: the array comes out as [1,2] on the line
  // of its key.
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

// reformat is handed a view that need not end in a NUL: each text here
// sits alone in a heap block of its exact size, so that the sanitizer
// build catches a read of the byte after it.
TEST(JsonReformat, ReadsNothingPastItsInput) {
  const char* cases[] = {"0.0",       "0.000",        "-0.0",  "0",      "-0",   "10",    "1.5",
                         "0.0000001", "1e5",          "1E+5",  "1.0e-5", "true", "false", "null",
                         "\"\"",      "\"a\\u00e9\"", "[0.0]", "{}",     "[]",   " 0 ",   "123456789012345678",
                         "1.25000",   "0.0 "};
  for (const char* c : cases) {
    std::size_t n = std::strlen(c);
    // Exactly n bytes, without the terminator that the literal has. Many of the texts end in a
    // number, where a scanner is tempted to look one byte ahead for another digit.
    auto exact = std::make_unique<char[]>(n);
    std::memcpy(exact.get(), c, n);
    std::string_view text(exact.get(), n);
    for (Indent indent : {Indent::None, Indent::TwoSpaces})
      EXPECT_EQ(reformatted(text, indent), json::write(json::parse(c), indent)) << c;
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
    // Ten more members than keys, so the first ten of the shuffled list appear again at the end of
    // the object.
    for (std::size_t i = 0; i < keys.size() + 10; ++i) {
      if (i) text += ',';
      // The value is the member's position, so the output shows which of several equal keys was
      // kept.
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
  // Builds the text in a loop with an explicit stack and no recursion. Each round either closes
  // the innermost container or adds one member or element to it. The size is a lower limit: the
  // outermost object is closed only after it is passed.
  std::string out;
  const char* keys[] = {"id", "name", "a", "b", "ab", "a\\u0062", "\\u0061", "x y", "\xc3\xa9", "", "z", "<k>"};
  const char* strings[] = {"plain",       "with \\\"quotes\\\"", "\\ud83d\\ude00", "<tag>&", "tab\\tnl\\n",
                           "caf\xc3\xa9", "\xe2\x80\xa8",        "\\u2029",        "\\/",    "\\u0000"};
  // Invalid UTF-8 and unpaired surrogates. nlohmann/json refuses these, so they are left out when
  // oracleSafe is set.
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
    static const char* ws[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    out += ws[rng() % 7];
  };
  std::vector<char> open;  // the containers: '{' or '['
  // Runs in step with open: true while the container at the same level has no member yet. Both are
  // pushed and popped together.
  std::vector<bool> first;
  auto scalar = [&] {
    switch (rng() % 6) {
      case 0:
      case 1: out += numbers[rng() % std::size(numbers)]; break;
      case 2:
      case 3:
        out += '"';
        out += !oracleSafe && rng() % 5 == 0 ? badStrings[rng() % std::size(badStrings)]
                                             : strings[rng() % std::size(strings)];
        out += '"';
        break;
      case 4: out += rng() % 2 ? "true" : "false"; break;
      default: out += "null";
    }
  };
  auto value = [&] {
    // A new container is opened only while fewer than 8 are open, which limits the nesting to 8.
    // Its contents are not written here; the main loop goes on with it as the innermost one.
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
  while (!open.empty()) {
    space();
    // Once the text is long enough, each round closes a container until none is left. Before that,
    // inner containers close by chance, but the outermost does not, as the check for more than one
    // open shows.
    bool closeNow = out.size() > size || (open.size() > 1 && rng() % 6 == 0);
    if (closeNow) {
      out += open.back() == '{' ? '}' : ']';
      open.pop_back();
      first.pop_back();
      continue;
    }
    if (!first.back()) out += ',';
    // This has to come before value(), which may push a new container; after that, back() would be
    // the child's flag and the parent would miss its next comma.
    first.back() = false;
    space();
    if (open.back() == '{') {
      // Unique keys for the oracle; otherwise half repeat, often in the same object.
      bool unique = oracleSafe || rng() % 2;
      out += '"';
      out += keys[rng() % std::size(keys)];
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
    // 29 small documents give variety, and a last one of over 1 MiB forces the output into several
    // pieces.
    std::size_t size = i < 29 ? 2000 : 1 << 20;
    std::string text = generate(rng, size, false);
    ASSERT_GT(text.size(), size);
    ASSERT_TRUE(json::valid(text)) << parseError(text);
    Value v = json::parse(text);
    for (Indent indent : {Indent::None, Indent::TwoSpaces}) {
      std::size_t pieces = 0;
      std::string out = reformatted(text, indent, &pieces);
      EXPECT_EQ(out, json::write(v, indent)) << text.substr(0, 2000);
      // For output below 128 KiB the division gives 0 and the check says nothing; it has weight
      // for the large document.
      EXPECT_GE(pieces, out.size() / (128 << 10));  // about 64 KiB each
      if (text.size() > 1000000) {
        EXPECT_GT(pieces, 4u);
      }
    }
  }
}

TEST(JsonReformat, LongStringsGoOutInPieces) {
  // 3 MiB of plain bytes with one '<' in every 997. As 997 is odd, the place of the '<' within a
  // block of 2^n bytes keeps shifting.
  std::string s(3 << 20, 'a');
  for (std::size_t i = 0; i < s.size(); i += 997) s[i] = '<';
  // Every byte of the last one grows sixfold.
  std::string text = "[\"" + s + "\", \"" + s + "\\n\", \"" + std::string(1 << 20, '&') + "\"]";
  std::size_t pieces = 0;  // reformatted() checks that each is under 1 MiB
  EXPECT_EQ(reformatted(text, Indent::TwoSpaces, &pieces), json::write(json::parse(text), Indent::TwoSpaces));
  // The output is a little over 12 MiB, so more than 100 pieces means fewer than 130,000 bytes in
  // a piece on average.
  EXPECT_GT(pieces, 100u);
}

// Strings are copied in blocks of 16 bytes up to the first byte that needs
// work: such bytes at every place in a block and across its edge, in
// values, in keys and at the very end of the text must come out as
// write(parse()) puts them.
TEST(JsonReformat, StringsWithWorkAtEveryPlaceInABlock) {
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
    // 0 to 35 leading bytes put the special text at each place of two 16-byte blocks and a little
    // into a third.
    for (std::size_t before = 0; before < 36; ++before) {
      // The tail has 0 to 18 bytes. It is empty for 0 and 19 leading bytes, where the special text
      // is directly followed by the closing quote.
      std::string body = std::string(before, 'a') + special + std::string(before % 19, 'b');
      std::string quoted = "\"" + body + "\"";
      // Alone, the string's closing quote is the last byte of the text, with nothing behind it to
      // read. The array repeats the string, and the object uses it as a key too, beside a second
      // key to sort.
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

// Objects whose members are many containers, short and long, nested and
// out of order, so that pass 2 goes back and forth through the plan.
// Plans larger than their first blocks: many reordered rows before and
// after an object whose member list alone is larger than a large block.
TEST(JsonReformat, LargePlans) {
  // The expected text is built alongside the input and not taken from write(parse()), so this test
  // is an independent check of the order.
  std::string text = "[", want = "[";
  auto rows = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string b = std::to_string(i);
      // Each row has "b" before "a" and so needs reordering on its own.
      text.append(R"({"b":)").append(b).append(R"(,"a":[]},)");
      want.append(R"({"a":[],"b":)").append(b).append("},");
    }
  };
  // A member whose key sorts as its number.
  auto member = [](std::string& out, int i) {
    char m[32];
    // The number is padded to seven digits so that byte order and numeric order agree; without
    // that, k10 would come before k2.
    std::snprintf(m, sizeof m, "\"k%07d\":%d", i, i % 10);
    out.append(m);
  };
  rows(50000);
  // 600,000 members: a list of 4-byte offsets, 2.4 MB.
  const int members = 600000;
  text += '{';
  want += '{';
  // The members go in from last to first, so each of them has to move, while the expected text
  // counts upwards.
  for (int i = members - 1; i >= 0; --i) {
    member(text, i);
    if (i) text += ',';
  }
  for (int i = 0; i < members; ++i) {
    member(want, i);
    if (i + 1 < members) want += ',';
  }
  text += "},";
  want += "},";
  rows(50000);
  // The rows end in a comma, so a plain 0 closes the array legally.
  text += "0]";
  want += "0]";
  EXPECT_EQ(difference(reformatted(text), want), "");
}

TEST(JsonReformat, ManyMemberContainers) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) {
    // 7919 shares no factor with 20000, so the keys are the numbers 0 to 19999, each exactly once
    // but scattered.
    std::string k = "\"k" + std::to_string((i * 7919) % 20000) + "\":";
    if (i) text += ',';
    switch (i % 4) {
      case 0: text += k + "[]"; break;
      // The string "}]" looks like two closing brackets. Skipping over a container must not count
      // brackets inside strings, nor, as in the last case, be misled by an escaped quote in front
      // of them.
      case 1: text += k + "{\"b\":[1,{\"y\":2,\"x\":\"}]\"}],\"a\":{}}"; break;
      case 2:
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

  // One key repeated 300000 times.
  std::string shortOnes = "{";
  for (int i = 0; i < 300000; ++i) shortOnes += i ? ",\"a\":[]" : "\"a\":[]";
  // The last value has another type than the 300000 before it, so the result shows that the last
  // one alone is kept.
  shortOnes += ",\"a\":{\"b\":1}}";
  EXPECT_EQ(reformatted(shortOnes), R"({"a":{"b":1}})");
}

// Reordered objects whose keys lie within 256 bytes, 64 KiB or further of
// their opening brace, with more members than fit a one-byte count, among
// objects in order that hold reordered ones, in shapes that repeat, alone
// or in turn, and once with an escaped key of the same text.
TEST(JsonReformat, PlannedOrders) {
  std::vector<std::string> texts;
  // In the first text below, "b" starts gap + 8 bytes after the opening brace, hence at 18, 308
  // and 70008: within 256 bytes, beyond them, and beyond 64 KiB.
  for (std::size_t gap : {10u, 300u, 70000u}) {
    std::string filler = "\"" + std::string(gap, 'f') + "\"";
    texts.push_back("{\"k\":" + filler + ",\"b\":" + filler + ",\"a\":1}");
    // The outer keys are in order and the inner ones are not, so an object that needs no sorting
    // itself must still have its contents reordered.
    texts.push_back("[{\"a\":{\"z\":" + filler + ",\"y\":2},\"b\":[{\"q\":1,\"p\":" + filler + "}]}]");
  }
  std::string many = "{";
  // The keys count down from m99 but sort by bytes, so m10 comes before m2 and the right order is
  // not simply the reverse.
  for (int i = 99; i >= 0; --i) many += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + (i ? "," : "}");
  texts.push_back(many);
  std::string rows = "[";
  for (int i = 0; i < 200; ++i) {
    if (i) rows += ',';
    rows += i % 3 == 0   ? R"({"id":1,"c":"x","ok":true,"in":{"z":1,"y":{"b":1,"a":2}}})"
            : i % 3 == 1 ? R"({"zz":[{"b":1,"a":2}],"aa":null})"
                         : R"({"id":2,"c":"y","\u006fk":false,"in":{}})";
  }
  texts.push_back(rows + "]");
  for (const auto& text : texts) {
    Value v = json::parse(text);
    for (Indent indent : {Indent::None, Indent::TwoSpaces})
      EXPECT_EQ(difference(reformatted(text, indent), json::write(v, indent)), "") << text.substr(0, 60);
  }
}

// nlohmann/json as an independent reader: what we write reads back as the
// same document (numbers compared as doubles).
bool sameDocument(const nlohmann::json& a, const nlohmann::json& b) {
  // Numbers come before the type check because nlohmann/json stores 1.0 as floating point and 1 as
  // an integer, and our output turns the first into the second. As doubles, 9007199254740993 and
  // the ...992 we write are equal too.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b is enough to show that both have the same keys.
    // The lookup tests contains() first, because operator[] on a const object requires the key to
    // exist.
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
  // Strings, booleans and null are left, for which the library's own comparison serves.
  return a == b;
}

TEST(JsonReformat, OutputReadsBackInAnotherParser) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20; ++i) {
    // The document is generated without repeated keys and malformed strings, so that both parsers
    // must read it in the same way.
    std::string text = generate(rng, 20000, true);
    ASSERT_GT(text.size(), 20000u);
    // Parsed from the input itself, so our own parser has no part in the expected value.
    auto original = nlohmann::json::parse(text);
    for (Indent indent : {Indent::None, Indent::TwoSpaces}) {
      std::string ours = reformatted(text, indent);
      EXPECT_TRUE(sameDocument(nlohmann::json::parse(ours), original)) << text.substr(0, 500);
    }
  }
}

}  // namespace
