#pragma once
// Small text helpers shared by messages and requests.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// %q: the text between double quotes; quotation marks and backslashes
// escaped; \a \b \f \n \r \t \v; other control bytes and DEL as \xNN; bytes
// that are not valid UTF-8 as \xNN; non-printable characters (such as U+00A0,
// U+2028, U+FEFF) as \uNNNN or \UNNNNNNNN; hex digits lowercase. Printable
// characters stay as they are.
std::string quote(std::string_view s);

// Whether a "+" in an encoded text may stand for a blank, as it does in
// a form.
enum class Plus { Literal, Blank };

// Which letters hex digits are written with.
enum class HexCase { Lower, Upper };

// Appends the two hex digits of `b`: 0x3c is "3c" or "3C".
void appendHex(std::string& out, unsigned char b, HexCase hexCase);

// `s` with every byte that `keep` refuses written as %XX, hex digits as
// `hexCase` says; with Plus::Blank a blank that `keep` refuses is "+"
// instead. Every encoder of the program is this one with its own `keep`.
std::string percentEncode(std::string_view s, bool (*keep)(unsigned char), HexCase hexCase, Plus plus = Plus::Literal);

// Escapes a query component: ASCII letters, digits and - _ . ~ stay, a blank
// becomes +, every other byte %XX with upper-case hex.
std::string queryEscape(std::string_view s);

// Removes leading and trailing white space (ASCII and Unicode spaces such as
// U+00A0, U+2000..U+200A, U+3000).
std::string_view trimSpace(std::string_view s);

// The words of `s`: the pieces between runs of white space (as trimSpace
// knows it); none for a blank text.
std::vector<std::string_view> fields(std::string_view s);

// `s` as it may go to a terminal: C0 control characters other than tab
// (line feeds included), and DEL, in caret form (ESC as ^[, LF as ^J, DEL
// as ^?); the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F) as \xc2\xHH;
// the bidirectional embeddings, overrides and isolates U+202A..U+202E and
// U+2066..U+2069, which make a line read differently from what it holds,
// as \u202a..\u2069. Every other byte, valid UTF-8 or not, is kept.
std::string terminalSafe(std::string_view s);

// Whether `s` holds a control character: C0 (tab and line feed too), DEL,
// or C1 (U+0080..U+009F, UTF-8 C2 80..C2 9F). Bytes that are not valid
// UTF-8 are not counted.
bool hasControl(std::string_view s);

// `s` as one word of a shell command line that bash, dash and zsh read
// back as `s` and nothing else: as it is when it holds only letters,
// digits and _ @ % + = : , . / - (and no "=" that zsh would expand: one at
// the start, or after "=" or ":"), else in single quotes. "" is ''.
std::string shellWord(std::string_view s);

// The value of the hex digit `c` (0-9, a-f, A-F), or -1.
int hexDigit(char c);

// Whether `a` and `b` are the same text when ASCII letters are compared
// without their case (HTTP header names, media types); other bytes as
// they are.
bool equalFold(std::string_view a, std::string_view b);

// `s` with every %XX (two hex digits of either case) decoded once; a "%"
// not followed by two hex digits stays as it is, and so does "+".
// "%2e%2E" is "..", "%252e" is "%2e".
std::string percentDecode(std::string_view s);

// As percentDecode, for a text in which every "%" must begin an escape:
// nullopt when one does not ("a%2", "%zz").
std::optional<std::string> percentDecodeStrict(std::string_view s);

// The length of the longest start of `s` that spells `want` with any of
// its bytes percent-encoded: each byte as itself or as %XX (hex digits of
// either case), a blank also as "+" with Plus::Blank. 0 when no start of
// `s` does, or `want` is empty. "RT%2fA%2Bb" spells "RT/A+b".
std::size_t encodedPrefix(std::string_view s, std::string_view want, Plus plus);

// The character at the front of `s` in strict UTF-8 (no overlong form, no
// surrogate, nothing above U+10FFFF): its code point and how many bytes it
// takes. `bytes` is 0 when `s` is empty or does not begin with valid UTF-8.
struct Rune {
  char32_t code;
  std::size_t bytes;
};
Rune decodeUtf8(std::string_view s);

// What duration() does with a part of a second.
enum class Fraction {
  Dropped,       // whole seconds, rounded down: a wait as it passes
  Milliseconds,  // told in milliseconds when there is one: a limit as it was set
};

// "42s", "3m 07s", "2h 05m 09s": a duration as a person reads it; negative
// counts as 0. With Fraction::Milliseconds a duration that is no whole
// number of seconds is "250ms" or "1500ms".
std::string duration(std::chrono::nanoseconds d, Fraction fraction = Fraction::Dropped);

// True when `s` is empty after trimSpace.
inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

}  // namespace platform::text
