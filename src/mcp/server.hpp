#pragma once
// The local MCP server: reads JSON-RPC requests line by line, answers ping,
// initialize, tools/list and tools/call itself, and carries out tool calls
// against the service through the one client it was given, so that
// consecutive calls share its kept-alive connection.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "mcp/framing.hpp"
#include "platform/context.hpp"
#include "platform/io.hpp"
#include "platform/trace.hpp"

namespace mcp {

class Server {
 public:
  // A server over the three, none of which it owns. With `trace`, every
  // request served is told there when it has been answered: its method,
  // id, tool, outcome (a result, an isError result and its text, or a
  // JSON-RPC error) and time.
  static Server New(api::Client& client, platform::io::Reader& in, platform::io::Writer& out,
                    std::shared_ptr<platform::trace::Sink> trace = {});

  // Serves until end of input, then returns: serveLines over the lines as
  // read, a failed write of a parse-error reply ignored. Throws the input's
  // read error (a line longer than 4,194,303 bytes included) or the error
  // of the first reply that could not be written. `ctx` is not watched
  // here: it goes to every tool call, so that after a signal tool calls
  // fail with "context canceled" while reading goes on.
  void Serve(const platform::Context& ctx);

  // Answers one request by its method (exact match): appends the result's
  // JSON text to `result` and returns nullopt, or returns the error to
  // answer with, leaving `result` as it was.
  std::optional<rpcError> handle(const platform::Context& ctx, const request& req, std::string& result);

  // Appends the result object of one tool call to `result`. Never fails: a
  // failed call gives {"content":[{"text":MESSAGE,"type":"text"}],
  // "isError":true}. A reply gives its text byte for byte as the content,
  // and, when the reply is a JSON object, the same value decoded and
  // written anew (keys sorted, numbers through double, a number beyond
  // double range as null) as structuredContent.
  void callTool(const platform::Context& ctx, std::string_view name, std::string_view arguments, std::string& result);

 private:
  Server(api::Client& client, platform::io::Reader& in, platform::io::Writer& out,
         std::shared_ptr<platform::trace::Sink> trace)
      : client_(client), in_(in), out_(out), trace_(std::move(trace)) {}

  // Tells the trace how `req`, begun at `start`, was answered.
  void traceServed(const request& req, const std::optional<rpcError>& error,
                   std::chrono::steady_clock::time_point start) const;

  api::Client& client_;
  platform::io::Reader& in_;
  platform::io::Writer& out_;
  std::shared_ptr<platform::trace::Sink> trace_;
  std::optional<std::string> toolFailure_;  // the text of the last isError result, for the trace
};

}  // namespace mcp
