#pragma once
// The relay: `mcp serve` with a remote MCP URL. Every request of the
// assistant goes to the endpoint as one post, and the endpoint's reply
// comes back as one line.

#include <memory>

#include "mcp/remote.hpp"
#include "platform/context.hpp"
#include "platform/io.hpp"
#include "platform/trace.hpp"

namespace mcp {

class Relay {
 public:
  // Relays `in` to `remote` and the replies to `out`; neither stream is
  // owned.
  // With `trace`, every request relayed is told there once it has been
  // answered: its method, id, the endpoint's status and body size or the
  // failure, and the time.
  static Relay New(const Remote& remote, platform::io::Reader& in, platform::io::Writer& out,
                   std::shared_ptr<platform::trace::Sink> trace = {});

  // Relays until end of input, then returns: serveLines over the trimmed
  // lines, whose trimmed text is posted as it is. The endpoint's reply is
  // written back as it came, with one line feed after it; a reply that
  // itself holds a CR or LF is first stripped of the white space outside
  // its strings, so that it stays one line. A 204, or a blank body (such
  // as a 202's), writes nothing. A failed post is answered with a -32000
  // error carrying its message.
  // Throws "TIDEWHARF_MCP_URL is empty" before reading anything, the
  // input's read error (a line longer than 4,194,303 bytes included), and
  // the error of the first write that fails, a parse-error reply's
  // included. `ctx` goes to every post and is not watched here: after a
  // signal every post fails with "context canceled" while reading goes on
  // to the end of input.
  void Serve(const platform::Context& ctx);

 private:
  Relay(const Remote& remote, platform::io::Reader& in, platform::io::Writer& out,
        std::shared_ptr<platform::trace::Sink> trace)
      : remote_(remote), in_(in), out_(out), trace_(std::move(trace)) {}

  Remote remote_;
  platform::io::Reader& in_;
  platform::io::Writer& out_;
  std::shared_ptr<platform::trace::Sink> trace_;
};

}  // namespace mcp
