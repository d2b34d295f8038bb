#pragma once
// A plain-HTTP/1.1 loopback server for tests. It records every request as
// it arrived (method, target with query, headers in order, body bytes, and
// which connection carried it) and answers from a script, including replies
// a well-behaved server would not give: a body cut short, or no answer at all.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_listener.hpp"

namespace testing_support {

struct Recorded {
  std::string method;
  std::string target;  // path with query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, and so on

  // The first value of `name` (any letter case), or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";  // "" sends none
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones
  // Send the headers and only this many body bytes, then close.
  long cutAfter = -1;
  // Send nothing and keep the connection open until the server stops.
  bool hang = false;
};

class ScriptedServer {
 public:
  using Handler = std::function<Reply(const Recorded&)>;

  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();

  std::string url() const;  // http://127.0.0.1:PORT
  int port() const { return listener_.port(); }
  std::vector<Recorded> requests() const;
  int connections() const { return listener_.connections(); }

 private:
  void serve(int fd, int connection);

  Handler handler_;
  mutable std::mutex mu_;
  bool stopping_ = false;  // under mu_: ends the replies that hang
  std::condition_variable stopped_;
  std::vector<Recorded> requests_;
  LoopbackListener listener_;  // last: its workers use the members above
};

// A reply with a JSON body and status 200.
inline Reply json(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace testing_support
