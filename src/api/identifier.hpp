#pragma once
// The rules for what goes into a request path as it is (no escaping): the
// two for an identifier, side by side on purpose, and the one for a path
// that the service hands back.
//
// Both refuse what would change the request's shape: an empty identifier,
// and one holding "/", "?" or "#". They differ on dot segments. On the
// command line the person typing chooses the identifier, so "." and ".."
// are sent as typed. A tool's identifier comes from a model, which a page
// or a document it reads can steer, and a server or proxy that resolves
// dot segments turns "/persona-sessions/../complete" into another
// resource; so there "." and ".." are refused, and so is every spelling
// that decodes to them ("%2e", ".%2E", "%2E%2E": RFC 3986 makes %2E the
// same as "."). Other percent escapes pass unchanged under both rules.

#include <string_view>

namespace api {

// The command line's rule: not empty, none of / ? #. White space, dots,
// "%2F" and non-ASCII pass, and nothing is trimmed.
bool isSafeID(std::string_view id);

// The MCP tools' rule: isSafeID, and not isDotSegment.
bool isSafeToolID(std::string_view id);

// Whether a path segment is "." or "..", as it is or once percent-decoded
// (RFC 3986 makes %2E the same as "."), which a server or proxy on the
// way may resolve. "...", "%2e%2e%2e" and "%252e" are none.
bool isDotSegment(std::string_view segment);

// Whether a path from the service (an artifact's, fetched with the user's
// token) stays where it points: no segment before its "?" or "#" is a dot
// segment by isDotSegment (so "/jobs/../x" and "/jobs/%2e%2E/x" do not),
// which a server or proxy on the way may resolve into another job's data
// or another endpoint; and no control character anywhere, since the name
// it gives is shown and saved as it is. The prefix it must start with is
// the caller's to check.
bool staysInside(std::string_view path);

}  // namespace api
