#pragma once
// JSON-RPC 2.0 over lines, as both MCP serving modes speak it on standard
// input and output: one message per line, requests decoded with their id
// and params kept as raw text, replies built in memory and written with one
// write.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/io.hpp"

namespace mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kRelayError = -32000;

// One incoming message. ID and Params are the members' JSON text byte for
// byte, empty when the member is missing; so a request has an id exactly
// when it has an `id` member, `"id": null` included. They view the decoded
// line and are valid as long as it is.
struct request {
  std::string JSONRPC;
  std::string_view ID;
  std::string Method;
  std::string_view Params;
};

struct rpcError {
  int Code = 0;
  std::string Message;
};

// One outgoing message. `jsonrpc` is always "2.0". Result, when present, is
// JSON text (compact, valid) that goes in as it is.
struct response {
  std::string_view ID;  // raw, as received; empty: no id member
  std::optional<std::string_view> Result;
  std::optional<rpcError> Error;
};

// A line that is not a request; the message says why. Never shown to the
// peer, which gets the parse-error reply instead.
class DecodeError : public platform::Error {
 public:
  using Error::Error;
};

// Decodes one line: exactly one JSON value and nothing after it but white
// space. An object is a request, whatever its `jsonrpc` says; its `jsonrpc`
// and `method` must be strings or null, `id` and `params` may be anything,
// other members are ignored, and names match exactly (letter case
// significant). The literal null is a request with no id. Anything else (a
// batch, a bare string, number or boolean, malformed or trailing text)
// throws DecodeError.
request decodeRequest(std::string_view line);

// {"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}} and a
// line feed: the reply to a line that does not decode. It has no id.
extern const std::string_view kParseErrorReply;

// Appends the message text of `r` and its line feed to `out`: members in
// declared order, `id` only when there is one, written compact with
// <, >, & and U+2028/U+2029 escaped inside its strings (and bytes that are
// not UTF-8 as \ufffd, so the line stays valid JSON).
void appendResponse(std::string& out, const response& r);

// The parts of appendResponse, for a result that is built in place (a
// large one is then never copied): beginResponse writes up to the id,
// beginResult the result's member name, after which the caller writes the
// result's JSON text (or appendError an error instead), and endResponse
// closes the message.
void beginResponse(std::string& out, std::string_view id);
void beginResult(std::string& out);
void appendError(std::string& out, const rpcError& e);
void endResponse(std::string& out);

// Writes the message of `r` with one write; throws the writer's error.
void writeMessage(platform::io::Writer& out, const response& r);

// ---- serving: the loop both modes share --------------------------------

// Which text of a line a serving mode decodes and hands on.
enum class LineText {
  AsRead,   // the line as read
  Trimmed,  // without white space at both ends (platform::text::trimSpace)
};

// A request's id as a trace line shows it: its JSON text, cut after 64
// bytes.
std::string traceID(std::string_view id);

// What a parse-error reply that cannot be written does.
enum class FailedParseErrorReply {
  Ignored,      // serving goes on with the next line
  EndsServing,  // serving ends with the write error
};

// The replies of one serving loop. Replies made while more requests are
// already waiting in the input are gathered and go out together, in one
// write; whatever is gathered is written before the loop would wait for
// input, so a peer that waits for each reply gets it as soon as it is made.
class Replies {
 public:
  Replies(platform::io::Writer& out, FailedParseErrorReply failedParseErrorReply)
      : out_(out), failedParseErrorReply_(failedParseErrorReply) {}

  // Where a handler appends its reply: one line with its line feed. Earlier
  // replies may stand before it.
  std::string& text() { return text_; }

  // Writes what is gathered, if anything. A handler calls it before it
  // waits on anything outside the process (the service, the endpoint), so
  // that no finished reply waits behind it, and so that a reply that
  // cannot be written ends serving before the next request is carried out.
  // Throws the writer's error, unless all that was gathered were
  // parse-error replies and those are FailedParseErrorReply::Ignored.
  void flush();

  // Appends kParseErrorReply (serveLines answers lines that do not decode).
  void addParseError();

 private:
  platform::io::Writer& out_;
  FailedParseErrorReply failedParseErrorReply_;
  std::string text_;
  std::size_t parseErrors_ = 0;  // bytes of text_ that are parse-error replies
};

// Answers one request that has an id: appends its reply, one line with its
// line feed, to replies.text(), or nothing to answer nothing, and calls
// replies.flush() first when answering means waiting (see Replies).
// `text` is the text the request was decoded from; `req` views it.
using RequestHandler = std::function<void(const request& req, std::string_view text, Replies& replies)>;

// Serves `in` until end of input: a line that is blank after trimming is
// skipped, one that does not decode is answered with kParseErrorReply, a
// request without an id (a notification) is dropped, and every other
// request goes to `handle`. Replies are gathered while further lines are
// already read and written when none is (see Replies), or when they reach
// 64 KiB. Reading is never cancelled, so that after a signal a transport
// goes on answering (its handler's calls fail with "context canceled")
// until the end of its input. Throws the input's read error (LineTooLong
// included, once the replies before it are written) and the first write
// error, except that of parse-error replies alone under
// FailedParseErrorReply::Ignored. A write error is met when the gathered
// replies are written: no request that waits on anything is carried out
// after a reply that could not be written, but requests answered at once
// (ping, a parse error) may have been answered in memory.
void serveLines(platform::io::Reader& in, platform::io::Writer& out, LineText text,
                FailedParseErrorReply failedParseErrorReply, const RequestHandler& handle);

}  // namespace mcp
