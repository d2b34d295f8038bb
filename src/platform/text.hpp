#pragma once
// Small text helpers shared by messages and requests.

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
// as ^?); the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F) as \xc2\xHH.
// Every other byte, valid UTF-8 or not, is kept.
std::string terminalSafe(std::string_view s);

// True when `s` is empty after trimSpace.
inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

}  // namespace platform::text
