/*
 * Builds requests to the service and sorts the replies into results and errors. Request, JSON,
 * UncheckedJSON and Download check the path and end in send, which adds the headers and passes the
 * request to the shared HTTP client; PostToURL takes a whole URL and builds its own request.
 * Status is judged after send returns, so Request and PostToURL hand back any status, while the
 * others throw HTTPError outside 200 to 299. A Client has to come from New, because sending
 * dereferences the http_ set there.
 */
#include "api/client.hpp"

#include "platform/text.hpp"

namespace api {

// The base class is initialized first and copies `body` into the message, so moving it into Body
// afterwards is sound.
HTTPError::HTTPError(int status, std::string body)
    : platform::Error("TideWharf returned HTTP " + std::to_string(status) + ": " + body),
      Status(status),
      Body(std::move(body)) {}

std::shared_ptr<Client> Client::New(config::Config config, std::chrono::milliseconds exchangeLimit,
                                    std::shared_ptr<platform::trace::Sink> trace) {
  auto c = std::make_shared<Client>();
  c->Config = std::move(config);
  // The trust settings are read from c->Config because `config` has already been moved from.
  // `trace` is copied here and moved only below.
  c->http_ = std::make_shared<http::Client>(
      http::Options{.timeout = exchangeLimit, .caFile = c->Config.CAFile, .caDir = c->Config.CADir, .trace = trace});
  c->trace_ = std::move(trace);
  return c;
}

std::string Client::token(const platform::Context& ctx) const { return tokenSource ? tokenSource(ctx) : Config.Token; }

// The token is registered as a secret before it is returned, so the trace knows it before any
// exchange that carries it begins.
std::string Client::sentToken(const platform::Context& ctx) const {
  std::string t = token(ctx);
  if (trace_) trace_->secret(t);
  return t;
}

namespace {

// The body and Content-Type of a 2xx reply, the body unchecked.
UncheckedReply uncheckedReply(http::Response resp) {
  // Redirects count as failures too: 204 passes, 302 throws.
  if (resp.status < 200 || resp.status > 299) throw HTTPError(static_cast<int>(resp.status), compactError(resp.body));
  return {std::move(resp.body), resp.header("Content-Type")};
}

// The reply body when it is a 2xx reply of valid JSON.
std::string jsonReply(http::Response resp) {
  UncheckedReply reply = uncheckedReply(std::move(resp));
  if (!json::valid(reply.body)) throw nonJSONError(reply.contentType);
  // The move is needed because a member of a local is not moved implicitly on return; without it a
  // large body would be copied.
  return std::move(reply.body);
}

void checkPath(std::string_view path) {
  if (path.empty() || path.front() != '/') throw platform::Error("TideWharf path must be absolute");
}

// A null pointer means no body at all, whereas a pointer to a JSON null is sent as the text
// "null".
std::optional<std::string> compactBody(const json::Value* body) {
  if (body == nullptr) return std::nullopt;
  return json::write(*body);
}

}  // namespace

http::Response Client::Request(const platform::Context& ctx, std::string_view method, std::string_view path,
                               const json::Value* body, std::size_t maxBody) {
  checkPath(path);
  return send(ctx, method, path, compactBody(body), maxBody);
}

// The text always counts as a body, even when empty, so Content-Type is sent with it.
http::Response Client::Request(const platform::Context& ctx, std::string_view method, std::string_view path,
                               EncodedBody body, std::size_t maxBody) {
  checkPath(path);
  return send(ctx, method, path, std::move(body.text), maxBody);
}

http::Response Client::send(const platform::Context& ctx, std::string_view method, std::string_view path,
                            std::optional<std::string> body, std::size_t maxBody,
                            std::function<void(std::string_view)> bodySoFar, http::Progress progress) {
  http::Request req;
  req.bodySoFar = std::move(bodySoFar);
  req.progress = std::move(progress);
  req.method = std::string(method);
  req.url = Config.BaseURL + std::string(path);
  req.maxBody = maxBody;
  const bool hasBody = body.has_value();
  req.body = std::move(body);

  req.headers.push_back({"Accept", "application/json"});
  // The token source runs here, before anything is sent; if it throws, no request goes out.
  req.headers.push_back({"Authorization", "Bearer " + sentToken(ctx)});
  if (hasBody) req.headers.push_back({"Content-Type", "application/json"});
  // An empty setting leaves its header out instead of sending a blank value.
  if (!Config.Subdomain.empty()) req.headers.push_back({"Subdomain", Config.Subdomain});
  if (!Config.Domain.empty()) req.headers.push_back({"Domain", Config.Domain});
  if (!Config.Identity.empty()) req.headers.push_back({"X-Orbinthal-Identity", Config.Identity});
  return http_->send(ctx, req);
}

std::string Client::JSON(const platform::Context& ctx, std::string_view method, std::string_view path,
                         const json::Value* body) {
  return jsonReply(Request(ctx, method, path, body, kJSONLimit));
}

std::string Client::JSON(const platform::Context& ctx, std::string_view method, std::string_view path,
                         EncodedBody body) {
  return jsonReply(Request(ctx, method, path, std::move(body), kJSONLimit));
}

UncheckedReply Client::UncheckedJSON(const platform::Context& ctx, std::string_view method, std::string_view path,
                                     const json::Value* body, std::function<void(std::string_view)> bodySoFar) {
  // Checked here because this calls send directly: Request has no parameter for bodySoFar.
  checkPath(path);
  return uncheckedReply(send(ctx, method, path, compactBody(body), kJSONLimit, std::move(bodySoFar)));
}

http::Response Client::PostToURL(const platform::Context& ctx, std::string_view url, std::string_view accept,
                                 std::string body, std::size_t maxBody) {
  http::Request req;
  req.method = "POST";
  req.url = std::string(url);
  req.body = std::move(body);
  req.maxBody = maxBody;
  req.headers.push_back({"Accept", std::string(accept)});
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Authorization", "Bearer " + sentToken(ctx)});
  return http_->send(ctx, req);
}

platform::Error nonJSONError(std::string_view contentType) {
  return platform::Error("TideWharf returned a non-JSON response (" + std::string(contentType) + ")");
}

DownloadResult Client::Download(const platform::Context& ctx, std::string_view path, http::Progress progress) {
  checkPath(path);
  auto resp = send(ctx, "GET", path, std::nullopt, kDownloadLimit, {}, std::move(progress));
  // Status is tested before truncation, so an oversized error page is reported as its HTTP error
  // and not as a large artifact.
  if (resp.status < 200 || resp.status > 299) throw HTTPError(static_cast<int>(resp.status), compactError(resp.body));
  if (resp.truncated) throw platform::Error("TideWharf artifact is larger than 64 MiB");
  return {std::move(resp.body), resp.header("Content-Type")};
}

std::string compactError(std::string_view body) {
  // Only the detail member is decoded: an error page may be as large as any
  // reply, and a value tree of all of it is not needed.
  if (json::valid(body)) {
    // A reply {"detail": "no job"} yields "no job" with its quotes, since the value is written
    // back as JSON. Without a detail member the whole body is used below.
    if (auto detail = json::rawMember(body, "detail")) {
      try {
        return json::write(json::parse(*detail));
      } catch (const json::ParseError&) {
        // a number beyond double range: shown as text like any other body
      }
    }
  }
  std::string_view trimmed = platform::text::trimSpace(body);
  // Cut after trimming, so leading white space does not use up the 2000 bytes.
  if (trimmed.size() > 2000) trimmed = trimmed.substr(0, 2000);
  return std::string(trimmed);
}

}  // namespace api
