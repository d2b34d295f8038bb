/*
 * Answers HTTP requests on loopback connections that listener_ hands to serve(). Each pass of its
 * loop reads one request, records it, asks handler_ for a Reply and acts on that, then goes on
 * with the same connection unless the reply ends it. Connections and the test share requests_ and
 * stopping_ under mu_; the destructor sets stopping_ to end replies that hang before it stops the
 * listener.
 */
#include "support/scripted_server.hpp"

#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>

namespace testing_support {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

// An absent header and an empty one both give ""; hasHeader() tells them apart.
std::string Recorded::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool Recorded::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

ScriptedServer::ScriptedServer(Handler handler)
    : handler_(std::move(handler)),
      listener_("scripted server", 64, [this](int fd, int connection) { serve(fd, connection); }) {
  // libcurl reads proxy settings from the environment; a test talking to a
  // loopback server must not go through a proxy of the machine.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
}

ScriptedServer::~ScriptedServer() {
  {
    // stopping_ changes under mu_, so that a worker cannot find it false and then miss the
    // notification before it waits.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  listener_.stop();
}

std::string ScriptedServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<Recorded> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedServer::serve(int fd, int connection) {
  std::string buf;
  char chunk[65536];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    // Bytes past the header end stay in buf, so a body or a next request that came in the same
    // read is not lost.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return;
    Recorded rec;
    rec.connection = connection;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4.
    size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    rec.method = requestLine.substr(0, sp1);
    rec.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // With no header lines head holds no line break, and the loop below is skipped.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      size_t vstart = value.find_first_not_of(" \t");
      value = vstart == std::string::npos ? "" : value.substr(vstart);
      rec.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    size_t length = 0;
    if (rec.hasHeader("Content-Length")) length = std::stoul(rec.header("Content-Length"));
    while (buf.size() < length)
      if (!fill()) return;
    rec.body = buf.substr(0, length);
    buf.erase(0, length);
    {
      // Recorded before the handler runs, so a client that has its reply finds its request in
      // requests(). The lock is gone by then, so the handler may call requests() itself.
      std::lock_guard lock(mu_);
      requests_.push_back(rec);
    }

    Reply reply = handler_(rec);
    if (reply.hang) {
      std::unique_lock lock(mu_);
      stopped_.wait(lock, [this] { return stopping_; });
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    if (!reply.contentType.empty()) out += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // The length is that of the full body even when cutAfter shortens it, which is how the client
    // can tell that bytes are missing.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    if (!sendAll(fd, out)) return;
    if (reply.cutAfter >= 0) {
      sendAll(fd, std::string_view(reply.body).substr(0, static_cast<size_t>(reply.cutAfter)));
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (!sendAll(fd, reply.body)) return;
  }
}

}  // namespace testing_support
