#include "front_door.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

#include "reply.hpp"

namespace standin {

namespace {

// Like the service, the stand-in wants a bearer token on every request; any
// token will do.
bool hasBearerToken(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  return auth.starts_with("Bearer ") && auth.size() > 7;
}

const char* sideName(Side side) { return side == Side::Service ? "service" : "oauth"; }

// The IPv4 port of a socket's end, or -1.
int portOf(const sockaddr_storage& a) {
  if (a.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

}  // namespace

FrontDoor::FrontDoor(std::vector<Fault> faults) : faults_(std::move(faults)), seen_(faults_.size(), 0) {}

std::optional<std::size_t> FrontDoor::match(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    if (!faults_[i].matches(method, path)) continue;
    if (!found && faults_[i].window.covers(seen_[i])) found = i;
    ++seen_[i];
  }
  return found;
}

bool FrontDoor::wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

void FrontDoor::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
}

httplib::Server::Handler FrontDoor::guard(Side side, httplib::Server::Handler handler) {
  return [this, side, handler](const httplib::Request& req, httplib::Response& res) {
    const std::optional<std::size_t> index = match(req.method, req.path);
    journal_.record(sideName(side), req, index);
    if (index) {
      // Faults are never changed once serving has begun, so no lock.
      const Fault& fault = faults_[*index];
      // A stand-in that stops sends no delayed reply, as a server that goes
      // away would not.
      if (wait(fault.delay) || fault.close) {
        closeConnection(req);
        return;
      }
      if (fault.status != 0) {
        res.status = fault.status;
        res.set_content(fault.body, fault.contentType.c_str());
        return;
      }
    }
    if (side == Side::Service && !hasBearerToken(req)) return fail(res, 401, "missing bearer token");
    handler(req, res);
  };
}

void FrontDoor::routeJournal(httplib::Server& srv) {
  const std::string path = "/_standin/requests";
  srv.Get(path, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(journal_.json(), "application/json");
  });
  srv.Delete(path, [this](const httplib::Request&, httplib::Response& res) {
    journal_.clear();
    res.status = 204;
  });
  // The rest of the stand-in's own addresses: none of the service's.
  auto other = [path](const httplib::Request& req, httplib::Response& res) {
    if (req.path == path) return fail(res, 405, "the journal takes GET and DELETE");
    fail(res, 404, "not found");
  };
  srv.Get("/_standin/.*", other);
  srv.Post("/_standin/.*", other);
  srv.Put("/_standin/.*", other);
  srv.Patch("/_standin/.*", other);
  srv.Delete("/_standin/.*", other);
  srv.Options("/_standin/.*", other);
}

void Routes::finish(httplib::Server::Handler h) {
  const std::string any = ".*";
  srv_.Get(any, door_.guard(side_, h));
  srv_.Post(any, door_.guard(side_, h));
  srv_.Put(any, door_.guard(side_, h));
  srv_.Patch(any, door_.guard(side_, h));
  srv_.Delete(any, door_.guard(side_, h));
  srv_.Options(any, door_.guard(side_, h));
}

bool closeConnection(const httplib::Request& req) {
  // cpp-httplib does not hand its socket to a route, but the connection is
  // the one socket of this process between these two ports. The handler
  // runs on the thread that owns it, so it stays open until we return.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool closed = false;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
    if (portOf(local) != req.local_port || portOf(peer) != req.remote_port) continue;
    // The client reads the end of the stream before any byte of a reply;
    // the server's attempt to write one then fails and it closes the socket.
    closed = ::shutdown(static_cast<int>(fd), SHUT_RDWR) == 0;
    break;
  }
  ::closedir(dir);
  return closed;
}

}  // namespace standin
