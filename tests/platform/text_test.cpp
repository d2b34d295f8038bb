/*
 * Checks the text helpers that make strings fit for messages, URLs, terminals and shells, and
 * those that read UTF-8 and percent escapes back. The tests share no state: they run a table of
 * inputs against exact expected bytes, mostly written as hex escapes so that invisible or invalid
 * characters can be seen in the source. The first group sits inside the platform::text namespace
 * and calls the helpers unqualified; the later group names the namespace or imports it per test.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace platform::text {
namespace {

using Case = std::pair<std::string, std::string>;

// Control bytes with a C escape name get that name, such as \n or \v; the others get \x and two
// digits, so 0x1b becomes \x1b. The NUL case gives its length explicitly, because a string built
// from the bare literal would stop at the NUL and be empty.
TEST(Quote, EscapesQuotesBackslashesAndControlBytes) {
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123 ~!@#$%^&*[]{}", R"("plain text 123 ~!@#$%^&*[]{}")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

TEST(Quote, EscapesEachByteOfInvalidUtf8) {
  const Case cases[] = {
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc3"
       "A",
       R"("\xc3A")"},  // lead byte then ASCII
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

TEST(Quote, KeepsPrintableCharactersAndEscapesTheRest) {
  const Case cases[] = {
      {"é", R"("é")"},
      {"naïve café ñ ß", R"("naïve café ñ ß")"},
      {"日本語", R"("日本語")"},
      {"😀", R"("😀")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining mark
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // variation selector U+E0100
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\x9f", R"("\u009f")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x80", R"("\u2000")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},
      {"\xe2\x81\xa6", R"("\u2066")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xb7\x90", R"("\ufdd0")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"a\xc2\xa0"
       "b\xff"
       "c\n",
       R"("a\u00a0b\xffc\n")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

// Escaping goes byte by byte with upper-case digits, so é, two bytes in UTF-8, becomes %C3%A9, and
// invalid bytes pass through the same way. A blank becomes "+", which is why a real "+" must
// become %2B: otherwise the two could not be told apart when decoded.
TEST(QueryEscape, KeepsUnreservedBytesAndEscapesTheRest) {
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"age group", "age+group"},
      {"a&b=c", "a%26b%3Dc"},
      {"a+b/c?d#e%f", "a%2Bb%2Fc%3Fd%23e%25f"},
      {"é", "%C3%A9"},
      {"\xff\n", "%FF%0A"},
      {"  ", "++"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(queryEscape(in), want) << in;
}

// Trimming works on whole characters, not bytes: 0xa0 ends the no-break space c2 a0, but alone at
// the front it must stay. White space inside the text is kept, as "a b" and the inner no-break
// space show. Failures print the input through quote(), because most of these inputs would be
// invisible.
TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceFromBothEnds) {
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"\xc2\x85\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a x "
       "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f",
       "x"},
      {" \xc2\xa0 inner\xc2\xa0space \xc2\xa0 ", "inner\xc2\xa0space"},
      // Zero-width and format characters are not white space.
      {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf"},
      // Stray bytes that merely resemble the end of a space are kept.
      {"\xa0x\xc2", "\xa0x\xc2"},
      {" \xe2\x80 ", "\xe2\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << quote(in);
}

// The result points into the input and copies nothing, so it is valid no longer than the string it
// came from. Here two blanks are skipped, so the view starts at offset 2 and holds the 5 bytes of
// "value".
TEST(TrimSpace, ReturnsAViewIntoTheInput) {
  const std::string input = "  value\t";
  const std::string_view trimmed = trimSpace(input);
  EXPECT_EQ(trimmed.data(), input.data() + 2);
  EXPECT_EQ(trimmed.size(), 5u);
}

// Agrees with trimSpace on what white space is: the no-break space counts, the zero-width space
// U+200B does not.
TEST(IsBlank, IsTrueOnlyForEmptyOrWhiteSpace) {
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \t\n\xc2\xa0"));
  EXPECT_FALSE(isBlank(" x "));
  EXPECT_FALSE(isBlank("\xe2\x80\x8b"));
}

}  // namespace
}  // namespace platform::text

// A control byte is shown as a caret and the byte with bit 0x40 flipped: 0x1b becomes ^[, 0x1f
// becomes ^_ and 0x7f becomes ^?. Tab is exempt, and bytes that are not UTF-8 are left alone. The
// literal with \x9b is split because the "3" after it would be read as another hex digit.
TEST(Text, TerminalSafeShowsControlsAndKeepsEverythingElse) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain \t tab, café, \xff bad byte", "plain \t tab, café, \xff bad byte"},
      {"\x1b]0;title\x07", "^[]0;title^G"},
      {"a\r\nb", "a^M^Jb"},
      {std::string("\0\x1f\x7f", 3), "^@^_^?"},
      {"\xc2\x9b"
       "31m \xc2\xa0 \xc2",
       "\\xc2\\x9b31m \xc2\xa0 \xc2"},  // C1 CSI goes; NBSP and a cut pair stay
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::terminalSafe(c.in), c.want) << c.in;
}

TEST(Text, TerminalSafeShowsTheWholeC1RangeAndTheBidirectionalControls) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      // Both edges of C1, and the printable characters just outside it.
      {"\xc2\x80|\xc2\x9f", "\\xc2\\x80|\\xc2\\x9f"},
      {"\x7e|\xc2\xa0|\xc2\xa1", "\x7e|\xc2\xa0|\xc2\xa1"},
      // Embeddings and overrides U+202A..U+202E, isolates U+2066..U+2069.
      {"\xe2\x80\xaa|\xe2\x80\xae", "\\u202a|\\u202e"},
      {"\xe2\x81\xa6|\xe2\x81\xa9", "\\u2066|\\u2069"},
      {"file\xe2\x80\xaetxt.exe", "file\\u202etxt.exe"},
      // Their neighbours stay: U+2029, U+202F, U+2065 (unassigned), U+206A;
      // and a cut sequence is left as it is.
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"x\xe2\x80", "x\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::terminalSafe(c.in), c.want) << c.in;
}

// Stricter on tab than terminalSafe, which lets it through, and narrower elsewhere: bidirectional
// controls do not count. C1 is recognised only in its UTF-8 form, c2 followed by 80 to 9f, so the
// bare bytes 80 9f are no control.
TEST(Text, HasControlFindsC0DelAndC1Only) {
  for (std::string s : {std::string("\0", 1), std::string("a\tb"), std::string("\x1f"), std::string("\x7f"),
                        std::string("\xc2\x80"), std::string("\xc2\x9f")})
    EXPECT_TRUE(platform::text::hasControl(s)) << platform::text::quote(s);
  // These elements are plain literals turned into strings at each step, which works because none
  // of them contains a NUL.
  for (std::string s : {"", " plain ~", "\xc2\xa0", "\xc2", "\x80\x9f", "\xe2\x80\xae", "\xff"})
    EXPECT_FALSE(platform::text::hasControl(s)) << platform::text::quote(s);
}

// A word made of harmless characters stays bare; otherwise it is put in single quotes. A single
// quote cannot be escaped inside them, so report's becomes report'\''s: close, an escaped quote,
// open again. An empty word must become '' or the argument would vanish from the command. "a=b"
// stays bare, but an "=" at the start, or right after "=" or ":", forces quotes.
TEST(Text, ShellWordQuotesWhatAShellWouldExpandOrSplit) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"job-1", "job-1"},
      {"out/r.pdf", "out/r.pdf"},
      {"a=b", "a=b"},
      {"key:value,x@y%z+1", "key:value,x@y%z+1"},
      {"", "''"},
      {"my report's.pdf", R"('my report'\''s.pdf')"},
      // zsh: "=ls" is the path of ls; with MAGIC_EQUAL_SUBST, also after "=" or ":".
      {"=ls", "'=ls'"},
      {"=nosuchcommand", "'=nosuchcommand'"},
      {"a==ls", "'a==ls'"},
      {"a=b:=ls", "'a=b:=ls'"},
      // A tilde at the start is a home directory in every shell.
      {"~", "'~'"},
      {"~root/x", "'~root/x'"},
      {"x~", "'x~'"},
      {"$HOME", "'$HOME'"},
      {"#c", "'#c'"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::shellWord(c.in), c.want) << c.in;
}

// The caller's predicate decides which bytes stay, so "/" is escaped here merely because the
// predicate takes nothing but letters. With Plus::Blank a blank becomes "+", while a "+" in the
// input is still escaped because the predicate does not keep it.
TEST(Text, PercentEncodeEscapesWhatTheCallerDoesNotKeep) {
  using namespace platform::text;
  // The parameter is unsigned so that bytes from 0x80 up do not arrive as negative numbers; the
  // plain range check does not depend on the locale.
  const auto letters = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
  struct Case {
    std::string in;
    HexCase hexCase;
    Plus plus;
    std::string want;
  } cases[] = {
      {"", HexCase::Upper, Plus::Literal, ""},
      {"ab/c", HexCase::Upper, Plus::Literal, "ab%2Fc"},
      {"a b", HexCase::Lower, Plus::Literal, "a%20b"},
      {"a b", HexCase::Lower, Plus::Blank, "a+b"},
      {"a+\xff\x3c", HexCase::Lower, Plus::Blank, "a%2b%ff%3c"},
      {"a+\xff\x3c", HexCase::Upper, Plus::Blank, "a%2B%FF%3C"},
      {std::string("\0%", 2), HexCase::Upper, Plus::Literal, "%00%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.in, letters, c.hexCase, c.plus), c.want) << c.in;

  // appendHex adds to what the string already holds and writes no "%". The leading zero matters:
  // 0x0C must give "0C", or two bytes in a row could not be read back.
  std::string out = "x";
  appendHex(out, 0xAB, HexCase::Lower);
  appendHex(out, 0x0C, HexCase::Upper);
  EXPECT_EQ(out, "xab0C");
}

// Decoded output is not scanned again: %252e gives %2e, not a dot. A "+" stays a "+", since
// turning it into a blank belongs to form decoding.
TEST(Text, PercentDecodeDecodesEachEscapeOnceInEitherCase) {
  using namespace platform::text;
  // percentDecode keeps a "%" that begins no escape; percentDecodeStrict
  // refuses the whole text for it.
  struct Case {
    std::string in;
    std::string want;
    // Set for rows with a "%" that starts no escape; the others rely on the default.
    bool strictRefuses = false;
  } cases[] = {
      {"%2e%2E", ".."},
      {".%2e", ".."},
      {"%252e", "%2e"},
      {"a+b%20c", "a+b c"},
      {"%41%4a%4A%7e%7E", "AJJ~~"},
      {"%", "%", true},
      {"%2", "%2", true},
      {"%zz%2g", "%zz%2g", true},
      {"100%", "100%", true},
      {"a%41%", "aA%", true},
      {"%00", std::string("\0", 1)},
      {"%ff%FF", "\xff\xff"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentDecode(c.in), c.want);
    // The two decoders must agree on text without a stray "%". For "a%41%" the lenient one still
    // decodes the good escape and gives "aA%", while the strict one returns nothing at all.
    EXPECT_EQ(percentDecodeStrict(c.in), c.strictRefuses ? std::nullopt : std::optional<std::string>(c.want));
  }
}

// Decodes just the first character, so "a\xff" succeeds with one byte although the next byte is
// invalid. As an example, e2 80 a8 carries the bits 2, 00 and 28, which join to 0x2028.
TEST(Text, DecodeUtf8TakesStrictUtf8Only) {
  using namespace platform::text;
  struct Case {
    std::string in;
    char32_t code;
    std::size_t bytes;  // 0: not valid UTF-8 at the front
  } cases[] = {
      {"", 0, 0},
      {"a\xff", U'a', 1},
      {"\xc3\xa9!", 0xE9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf0\x9f\x9a\x80", 0x1F680, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", 0, 0},              // a continuation byte
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xf0\x80\x80\xaf", 0, 0},  // overlong
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x80", 0, 0},          // cut short
      {"\xc3\x28", 0, 0},          // no continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const Rune r = decodeUtf8(c.in);
    EXPECT_EQ(r.bytes, c.bytes);
    // A byte count of 0 is the failure signal. The code is compared only on success, so the 0
    // written for it in the failing rows asserts nothing.
    if (c.bytes != 0) {
      EXPECT_EQ(r.code, c.code);
    }
  }
}

// From a minute up, the smaller units are padded to two digits: 7509s is 2 * 3600 + 5 * 60 + 9,
// hence "2h 05m 09s". Hours do not roll over into days, and a negative duration reads "0s".
// Dropping the fraction cuts rather than rounds, so 1500ms reads "1s"; with milliseconds it reads
// "1500ms", while a whole 2s stays "2s".
TEST(Text, DurationsAsAPersonReadsThem) {
  using namespace std::chrono;
  using namespace platform::text;
  struct Case {
    nanoseconds d;
    std::string dropped;       // Fraction::Dropped
    std::string milliseconds;  // Fraction::Milliseconds
  } cases[] = {
      {0s, "0s", "0s"},
      {999ms, "0s", "999ms"},
      {30ms, "0s", "30ms"},
      {1500ms, "1s", "1500ms"},
      {2s, "2s", "2s"},
      {30s, "30s", "30s"},
      {42s, "42s", "42s"},
      {60s, "1m 00s", "1m 00s"},
      {187s, "3m 07s", "3m 07s"},
      {3600s, "1h 00m 00s", "1h 00m 00s"},
      {7509s, "2h 05m 09s", "2h 05m 09s"},
      {-5s, "0s", "0s"},
      {-5ms, "0s", "0s"},
      {hours(100), "100h 00m 00s", "100h 00m 00s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    // Without a second argument the fraction is dropped.
    EXPECT_EQ(platform::text::duration(c.d), c.dropped);
    EXPECT_EQ(platform::text::duration(c.d, Fraction::Milliseconds), c.milliseconds);
  }
}

// The result is how many bytes at the front of s spell the wanted text, with 0 for no match. The
// 15-byte text with three of its characters escaped takes 15 + 3 * 2 = 21 bytes. An empty wanted
// text gives 0, so a caller cannot match nothing and stand still. A "+" stands for a blank only
// under Plus::Blank.
TEST(Text, EncodedPrefixMatchesEverySpellingOfTheText) {
  using platform::text::Plus;
  struct Case {
    std::string s;
    std::string want;
    Plus plus;
    std::size_t length;
  } cases[] = {
      {"RT/OLD+SECRET=1 tail", "RT/OLD+SECRET=1", Plus::Literal, 15},
      {"RT%2FOLD%2BSECRET%3D1", "RT/OLD+SECRET=1", Plus::Literal, 21},
      {"RT%2fOLD%2bSECRET%3d1", "RT/OLD+SECRET=1", Plus::Literal, 21},
      {"RT%2fOLD+SECRET%3D1", "RT/OLD+SECRET=1", Plus::Literal, 19},
      {"a%7Eb", "a~b", Plus::Literal, 5},
      {"%61%62%63", "abc", Plus::Literal, 9},
      {"a+b", "a b", Plus::Blank, 3},
      {"a+b", "a b", Plus::Literal, 0},
      {"a%20b", "a b", Plus::Literal, 5},
      // A "%" of the text itself: as it is, or as %25, and the longest wins.
      {"50%25off", "50%off", Plus::Literal, 8},
      {"50%off", "50%off", Plus::Literal, 6},
      {"%25%25", "%%", Plus::Literal, 6},
      {"%2541", "%41", Plus::Literal, 5},
      {"abc", "abcd", Plus::Literal, 0},
      {"ab", "", Plus::Literal, 0},
      {"xabc", "abc", Plus::Literal, 0},
      {"%6", "a", Plus::Literal, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::encodedPrefix(c.s, c.want, c.plus), c.length) << c.s;
}
