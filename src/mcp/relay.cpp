#include "mcp/relay.hpp"

#include "json/json.hpp"
#include "mcp/framing.hpp"
#include "platform/text.hpp"

namespace mcp {

namespace {

// The endpoint's reply as one line. The transport's only framing is the
// line: a reply that spans lines would reach the assistant as fragments it
// cannot parse. Such a reply goes out without its insignificant white
// space; its values, member order, number spellings and string bytes stay
// as they came.
void appendReplyLine(std::string& line, std::string body) {
  if (body.find_first_of("\r\n") == std::string::npos) {
    if (line.empty())
      line = std::move(body);  // a large reply is not copied
    else
      line += body;
  } else {
    json::appendCompact(line, body, json::Strings::Unchanged);
  }
  line += '\n';
}

}  // namespace

Relay Relay::New(const Remote& remote, platform::io::Reader& in, platform::io::Writer& out,
                 std::shared_ptr<platform::trace::Sink> trace) {
  return Relay(remote, in, out, std::move(trace));
}

void Relay::Serve(const platform::Context& ctx) {
  if (remote_.URL().empty()) throw platform::Error("TIDEWHARF_MCP_URL is empty");
  // A parse-error reply that cannot be written ends relaying, as every
  // other failed write does.
  serveLines(in_, out_, LineText::Trimmed, FailedParseErrorReply::EndsServing,
             [&](const request& req, std::string_view message, Replies& replies) {
               replies.flush();  // every request waits on the endpoint
               const auto start = trace_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
               auto tell = [&](const std::string& outcome) {
                 if (trace_)
                   trace_->line("mcp relay " + req.Method + " id " + traceID(req.ID) + ": " + outcome + " (" +
                                platform::trace::since(start) + ")");
               };
               std::string& reply = replies.text();
               endpointReply answer;
               try {
                 answer = remote_.post(ctx, message);
               } catch (const std::exception& e) {
                 // Whatever ended the post (token, transport, cancellation,
                 // status, body), the assistant gets it as the answer to its
                 // request.
                 tell("error " + std::to_string(kRelayError) + " " + platform::messageOf(e));
                 appendResponse(reply, response{req.ID, std::nullopt, rpcError{kRelayError, platform::messageOf(e)}});
                 return;
               }
               tell("HTTP " + std::to_string(answer.Status) + ", " + std::to_string(answer.Body.size()) + " bytes");
               if (answer.Status == 204 || platform::text::isBlank(answer.Body)) return;
               appendReplyLine(reply, std::move(answer.Body));
             });
}

}  // namespace mcp
