#pragma once
// The texts a D-Bus message carries, as the wire format defines them:
// which object paths, names, signatures and strings are valid (every
// implementation refuses the rest, and a bus disconnects a client that
// sends one), and how much of a peer's text is worth showing.

#include <cstddef>
#include <string>
#include <string_view>

namespace dbus {

// "/" or "/" followed by elements of [A-Za-z0-9_], one "/" between each;
// no "/" at the end.
bool isObjectPath(std::string_view s);
// Interface and error names: at most 255 bytes, two elements or more
// separated by ".", each of [A-Za-z0-9_] and not starting with a digit.
bool isInterfaceName(std::string_view s);
// A member (method or signal) name: one such element.
bool isMemberName(std::string_view s);
// A bus name: unique (":1.42", whose elements may start with a digit) or
// well-known ("org.freedesktop.secrets"); elements may also hold "-".
bool isBusName(std::string_view s);
// A signature: zero or more complete types, at most 255 bytes, arrays and
// structs (dictionary entries count as structs) each nested at most 32
// deep, a dictionary entry only as an array's element, with a basic key.
bool isSignature(std::string_view s);
// A signature of exactly one complete type (what a variant holds).
bool isSingleCompleteType(std::string_view s);
// How long the complete type at the front of `signature` is; 0 when it
// does not begin with one.
std::size_t completeTypeLength(std::string_view signature);
// Valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF)
// without a NUL.
bool isString(std::string_view s);

// At most the first `limit` bytes of `text`, cut before a character that
// would not fit, and "…" after them when anything was left out: what is
// shown of a peer's text, which may be as long as a message.
std::string excerpt(std::string_view text, std::size_t limit = 1024);

}  // namespace dbus
