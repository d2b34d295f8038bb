#pragma once
// What every request to the stand-in goes through before its route, on both
// servers: it is kept in the journal, then a scenario's fault may answer it
// (after a delay, with a status of its own, or by closing the connection),
// then the service wants a bearer token. The journal itself is served
// beside the service's routes, at an address none of them can take:
//
//   GET    /_standin/requests   the journal (journal.hpp), no token needed
//   DELETE /_standin/requests   empties it (204)

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "journal.hpp"
#include "scenario.hpp"

namespace standin {

enum class Side { Service, OAuth };

class FrontDoor {
 public:
  explicit FrontDoor(std::vector<Fault> faults);

  // `handler` behind the door, for a route of `side`.
  httplib::Server::Handler guard(Side side, httplib::Server::Handler handler);

  // Adds the journal's routes to `srv`, before any other.
  void routeJournal(httplib::Server& srv);

  // Ends every delay now and every later one at once, their connections
  // closed without a reply, so that a stopping stand-in does not wait.
  void stop();

 private:
  // The index of the fault that answers a request of `method` to `path`,
  // counting it for every fault it matches.
  std::optional<std::size_t> match(const std::string& method, const std::string& path);
  // Waits out `delay`; true, at once, when the stand-in stops.
  bool wait(std::chrono::milliseconds delay);

  Journal journal_;
  std::mutex mu_;  // guards everything below
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<Fault> faults_;
  std::vector<std::int64_t> seen_;  // per fault: the requests it matched so far
};

// Routes of one server, each registered behind the door; `finish` adds the
// route that takes every request no other route took.
class Routes {
 public:
  Routes(httplib::Server& srv, FrontDoor& door, Side side) : srv_(srv), door_(door), side_(side) {}

  void get(const std::string& pattern, httplib::Server::Handler h) { srv_.Get(pattern, door_.guard(side_, h)); }
  void post(const std::string& pattern, httplib::Server::Handler h) { srv_.Post(pattern, door_.guard(side_, h)); }
  // Last: `h` answers whatever method and path no route took.
  void finish(httplib::Server::Handler h);

 private:
  httplib::Server& srv_;
  FrontDoor& door_;
  Side side_;
};

// Ends the connection that carries `req` without a reply: the client sees
// it closed. False when the connection is not found.
bool closeConnection(const httplib::Request& req);

}  // namespace standin
