#include "mcp/server.hpp"

#include "json/json.hpp"
#include "mcp/tools.hpp"
#include "version/version.hpp"

namespace mcp {

namespace {

void appendInitializeResult(std::string& out) {
  out += R"({"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"tidewharf","version":)";
  json::appendString(out, version::Version);
  out += "}}";
}

void appendToolList(std::string& out) {
  json::Writer w(out);
  w.beginObject();
  w.key("tools");
  w.beginArray();
  for (const tool& t : tools()) {
    w.beginObject();
    w.key("name");
    w.string(t.Name);
    w.key("description");
    w.string(t.Description);
    w.key("inputSchema");
    w.value(t.InputSchema);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

struct toolCall {
  std::string Name;
  std::string_view Arguments;  // raw; empty when missing
};

// The params of tools/call: an object (or null) whose name is a string (or
// null or missing). nullopt when they are anything else or missing.
std::optional<toolCall> decodeToolCall(std::string_view params) {
  const auto kind = json::kindOf(params);
  if (kind == json::Value::Kind::Null) return toolCall{};
  if (kind != json::Value::Kind::Object) return std::nullopt;
  auto name = json::stringMember(params, "name");
  if (!name) return std::nullopt;
  return toolCall{std::move(*name), json::rawMember(params, "arguments").value_or("")};
}

void appendTextContent(std::string& out, std::string_view text) {
  out += R"({"content":[{"text":)";
  json::appendString(out, text);
  out += R"(,"type":"text"}])";
}

// The reply decoded and written anew, without a value tree where it can:
// reformat gives what write(parse(reply)) would, and fails only for a
// number beyond double range (the client passes only valid JSON), which
// the tree then holds as null.
void appendDecoded(std::string& out, std::string_view reply) {
  try {
    json::reformat(reply, json::Indent::None, [&](std::string_view piece) { out += piece; });
  } catch (const json::ParseError&) {
    out += json::write(json::parse(reply, json::OutOfRange::Null));
  }
}

}  // namespace

Server Server::New(api::Client& client, platform::io::Reader& in, platform::io::Writer& out,
                   std::shared_ptr<platform::trace::Sink> trace) {
  return Server(client, in, out, std::move(trace));
}

void Server::Serve(const platform::Context& ctx) {
  // A parse-error reply that cannot be written does not end serving; the
  // next reply to a request that fails to be written does.
  serveLines(in_, out_, LineText::AsRead, FailedParseErrorReply::Ignored,
             [&](const request& req, std::string_view, Replies& replies) {
               // A tool call waits on the service; every other method is
               // answered from memory.
               if (req.Method == "tools/call") replies.flush();
               // The clock is read only for the trace: a ping is answered in
               // a few hundred nanoseconds.
               const auto start = trace_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
               std::string& reply = replies.text();
               beginResponse(reply, req.ID);
               const std::size_t mark = reply.size();
               beginResult(reply);
               toolFailure_.reset();
               const std::optional<rpcError> error = handle(ctx, req, reply);
               if (error) {
                 reply.resize(mark);
                 appendError(reply, *error);
               }
               endResponse(reply);
               if (trace_) traceServed(req, error, start);
             });
}

void Server::traceServed(const request& req, const std::optional<rpcError>& error,
                         std::chrono::steady_clock::time_point start) const {
  std::string line = "mcp " + req.Method + " id " + traceID(req.ID);
  if (req.Method == "tools/call" && json::kindOf(req.Params) == json::Value::Kind::Object)
    if (auto name = json::stringMember(req.Params, "name")) line += " tool " + *name;
  if (error)
    line += ": error " + std::to_string(error->Code) + " " + error->Message;
  else if (toolFailure_)
    line += ": isError result: " + *toolFailure_;
  else
    line += ": result";
  trace_->line(line + " (" + platform::trace::since(start) + ")");
}

std::optional<rpcError> Server::handle(const platform::Context& ctx, const request& req, std::string& result) {
  const std::string_view m = req.Method;
  if (m == "ping") {
    result += "{}";
  } else if (m == "initialize") {
    appendInitializeResult(result);
  } else if (m == "tools/list") {
    appendToolList(result);
  } else if (m == "tools/call") {
    auto call = req.Params.empty() ? std::nullopt : decodeToolCall(req.Params);
    if (!call) return rpcError{kInvalidParams, "Invalid tool parameters"};
    callTool(ctx, call->Name, call->Arguments, result);
  } else {
    return rpcError{kMethodNotFound, "Method not found"};
  }
  return std::nullopt;
}

void Server::callTool(const platform::Context& ctx, std::string_view name, std::string_view arguments,
                      std::string& result) {
  std::string reply;
  try {
    reply = invoke(ctx, client_, name, arguments);
  } catch (const std::exception& e) {
    // Whatever ended the call (arguments, identifier, service, transport,
    // cancellation, memory), the assistant reads it as the tool's answer.
    appendTextContent(result, platform::messageOf(e));
    result += R"(,"isError":true})";
    if (trace_) toolFailure_ = platform::messageOf(e);
    return;
  }
  // Room for the text with its escapes and the value written again, so a
  // large reply is not copied while the message grows.
  result.reserve(result.size() + 3 * reply.size() + 64);
  appendTextContent(result, reply);
  // Clients take structuredContent only as an object; any other reply is
  // carried by its text alone.
  if (json::kindOf(reply) == json::Value::Kind::Object) {
    const std::size_t mark = result.size();
    try {
      result += R"(,"structuredContent":)";
      appendDecoded(result, reply);
    } catch (const std::exception&) {
      result.resize(mark);  // the text alone still carries the reply
    }
  }
  result += '}';
}

}  // namespace mcp
