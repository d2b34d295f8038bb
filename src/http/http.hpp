#pragma once
// HTTP exchanges over libcurl. One Client keeps its connections alive
// between exchanges of a run. Every exchange:
//  - has an overall time limit (connecting, redirects, headers and body);
//  - ends within about a tenth of a second with Cancelled when the context
//    is cancelled, even while waiting on an idle connection;
//  - follows at most 10 redirects (POST becomes GET on 301/302/303, and the
//    Authorization header is not sent on to another host);
//  - takes proxies from http_proxy, https_proxy, all_proxy and no_proxy
//    (libcurl reads them itself);
//  - verifies TLS against the system's authorities, or those of Options;
//  - speaks only http and https and sends the headers in the given order;
//  - sends the URL as given (no squashing of "." or ".." segments, %XX
//    escapes kept), except that bytes which cannot stand in a URL at all
//    (controls, space, non-ASCII, and " < > \ ^ ` { | }) are %-encoded.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/trace.hpp"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// How much of a reply's body has arrived.
struct Received {
  std::size_t bytes = 0;  // so far
  std::size_t total = 0;  // the whole, as the reply's Content-Length says; 0 when it says nothing
};

// Told as a reply's body arrives, after each piece of it. It must not throw.
using Progress = std::function<void(const Received&)>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // absent: no body
  // Bytes of the reply body past this are not read; that is no error here
  // (see Response::truncated).
  std::size_t maxBody = 16u << 20;
  // false: a redirect reply is the answer, so the body goes nowhere else.
  bool followRedirects = true;
  // Called as the reply body arrives, each time with all of it so far (up
  // to maxBody), for a caller that can start on it before it is whole:
  // every call's text begins with the one before, though it may have
  // moved. An exception from it ends the exchange and is thrown by send().
  std::function<void(std::string_view)> bodySoFar;
  Progress progress;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final reply, in arrival order
  std::string body;
  bool truncated = false;  // the body went on past Request::maxBody and was cut there

  // The first value of the header `name` (any letter case), "" when absent.
  std::string header(std::string_view name) const;
};

struct Options {
  std::chrono::milliseconds timeout{};  // for a whole exchange
  // Trusted certificate authorities in place of the system's: a PEM file
  // and a directory of hashed certificates; "" leaves libcurl's default.
  std::string caFile{};
  std::string caDir{};
  // The longest wait on the connection before the exchange looks at its
  // context again. A cancellation wakes that wait at once; this bounds it
  // only should a wake-up ever be lost (a test makes it long, so that a
  // missing wake-up shows).
  std::chrono::milliseconds pollInterval = std::chrono::seconds(1);
  // Where every exchange is told when it ends ("http GET URL: 200, 57
  // bytes received (3.1 ms)"), and at the wire level what went over the
  // wire, with its secrets redacted; null: nowhere, at no cost.
  std::shared_ptr<platform::trace::Sink> trace{};
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and reads the reply, whatever its status. Throws
  // Cancelled, or Error for transport failures ("GET URL: reason"; a
  // password in the URL is shown as xxxxx), for header values holding a
  // line break or NUL, and for an option that libcurl refuses.
  Response send(const platform::Context& ctx, const Request& req);

 private:
  struct Handles;
  struct Exchange;
  // Sets the handle up for `req`: every option of the exchange.
  void prepare(Exchange& x, const Request& req);
  // Runs the exchange to its end, woken by a cancellation of `ctx`.
  void drive(const platform::Context& ctx, Exchange& x, const Request& req);

  Options options_;
  std::unique_ptr<Handles> handles_;  // made on first use
};

// `url` with the bytes that cannot stand in a URL %-encoded (upper-case hex).
std::string escapeURL(std::string_view url);

// `url` with any password of its user information replaced by "xxxxx".
std::string redactURL(std::string_view url);

}  // namespace http
