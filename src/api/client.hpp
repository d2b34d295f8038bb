#pragma once
// The one way the program talks to the service's HTTP API: authenticated
// JSON requests with the tenant headers, read through a size limit, with
// every unsuccessful status turned into one short error.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/http.hpp"
#include "json/json.hpp"
#include "platform/context.hpp"
#include "platform/trace.hpp"

namespace api {

// Gives the access token for the next request; asked before every request.
using TokenSource = std::function<std::string(const platform::Context&)>;

inline constexpr std::size_t kJSONLimit = 16u << 20;      // 16 MiB
inline constexpr std::size_t kDownloadLimit = 64u << 20;  // 64 MiB
inline constexpr std::chrono::minutes kExchangeLimit{15};

// A reply whose status is not 2xx: "TideWharf returned HTTP %d: %s".
class HTTPError : public platform::Error {
 public:
  HTTPError(int status, std::string body);
  int Status;
  std::string Body;
};

// A successful reply to a JSON request, its body not yet checked.
struct UncheckedReply {
  std::string body;
  std::string contentType;  // "" when the reply had none
};

struct DownloadResult {
  std::string body;
  std::string contentType;  // "" when the reply had none
};

class Client {
 public:
  // A client holding a copy of `config`, a fresh HTTP client with a limit
  // of `exchangeLimit` per exchange (15 minutes; shorter in tests) and the
  // configuration's trust settings, and no token source. With `trace`, the
  // HTTP client tells it of every exchange, and every token sent is one of
  // its secrets.
  static std::shared_ptr<Client> New(config::Config config, std::chrono::milliseconds exchangeLimit = kExchangeLimit,
                                     std::shared_ptr<platform::trace::Sink> trace = {});

  config::Config Config;
  TokenSource tokenSource;  // empty: Config.Token is sent

  // Sends `method` to BaseURL + `path` (plain concatenation; `path` must
  // begin with "/"), with `body` (nullptr: none) as compact JSON. Returns
  // the reply whatever its status, its body read up to `maxBody` bytes.
  http::Response Request(const platform::Context& ctx, std::string_view method, std::string_view path,
                         const json::Value* body, std::size_t maxBody = kJSONLimit);

  // A body that is JSON text already, as the program's writer makes it
  // (json::write, or json::reformat without indent), sent byte for byte:
  // for a large body that should not become a value tree first.
  struct EncodedBody {
    std::string text;
  };
  http::Response Request(const platform::Context& ctx, std::string_view method, std::string_view path, EncodedBody body,
                         std::size_t maxBody = kJSONLimit);

  // The reply body, always one valid JSON text, returned byte for byte.
  // A successful reply that is not JSON is nonJSONError(its Content-Type).
  std::string JSON(const platform::Context& ctx, std::string_view method, std::string_view path,
                   const json::Value* body = nullptr);
  std::string JSON(const platform::Context& ctx, std::string_view method, std::string_view path, EncodedBody body);

  // As JSON, but the body is returned unchecked with its Content-Type, for
  // a caller that reads all of it anyway (printing does) and reports a
  // body that is not JSON with nonJSONError: a 16 MiB reply is then read
  // once, not twice.
  // `bodySoFar`, when set, sees the body as it arrives (see
  // http::Request::bodySoFar), an error reply's too.
  UncheckedReply UncheckedJSON(const platform::Context& ctx, std::string_view method, std::string_view path,
                               const json::Value* body = nullptr, std::function<void(std::string_view)> bodySoFar = {});

  // GET of `path`: the body and its Content-Type. A body longer than
  // 64 MiB is an Error ("TideWharf artifact is larger than 64 MiB"), never
  // a silently shortened file. `progress`, when set, is told of the body
  // as it arrives.
  DownloadResult Download(const platform::Context& ctx, std::string_view path, http::Progress progress = {});

  // POSTs `body` byte for byte to `url`, a whole URL of another endpoint
  // of the service (not a path under BaseURL), with Accept `accept`,
  // Content-Type "application/json" and the bearer token by the rule of
  // every request (the token source asked now, else Config.Token, even an
  // empty one); no tenant header. It goes over this client's HTTP client,
  // so its time limit holds and its kept-alive connection serves. Returns
  // the reply whatever its status, its body read up to `maxBody` bytes.
  // Throws the token source's error before sending, and the transport's.
  http::Response PostToURL(const platform::Context& ctx, std::string_view url, std::string_view accept,
                           std::string body, std::size_t maxBody);

 private:
  // The bearer token of the next request: the token source's when there is
  // one (its error is thrown unchanged), else Config.Token as set.
  std::string token(const platform::Context& ctx) const;
  // The bearer token of the next request, known to the trace as a secret.
  std::string sentToken(const platform::Context& ctx) const;
  http::Response send(const platform::Context& ctx, std::string_view method, std::string_view path,
                      std::optional<std::string> body, std::size_t maxBody,
                      std::function<void(std::string_view)> bodySoFar = {}, http::Progress progress = {});

  std::shared_ptr<http::Client> http_;            // always set by New
  std::shared_ptr<platform::trace::Sink> trace_;  // null: nothing traced
};

// The error of a successful reply that is not one JSON text:
// "TideWharf returned a non-JSON response (%s)" with its Content-Type.
platform::Error nonJSONError(std::string_view contentType);

// The short text of an unsuccessful reply: a JSON object's "detail" member
// as compact JSON, else the body trimmed and cut to 2000 bytes.
std::string compactError(std::string_view body);

}  // namespace api
