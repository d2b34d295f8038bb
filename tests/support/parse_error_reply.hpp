#pragma once
// The reply to a line that does not decode, as MCP peers read it. Pinned
// here once: the end-to-end tests hold the built program to it in both
// serving modes, and the framing test the response writer.

#include <string_view>

namespace testing_support {

// Without its line feed: one line of the program's output.
inline constexpr std::string_view kParseErrorReply =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})";

}  // namespace testing_support
