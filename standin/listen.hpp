#pragma once
// Binding a stand-in server to loopback.

#include <httplib.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

namespace standin {

// Binds `srv` to `port` on 127.0.0.1 (0: any free port) and returns the
// port; throws std::runtime_error ("cannot listen on 127.0.0.1:8080") when
// the port is taken. The socket gets SO_REUSEADDR alone: cpp-httplib's
// default adds SO_REUSEPORT, with which a second stand-in on a taken port
// would start and share its connections with the first.
inline int bindLoopback(httplib::Server& srv, int port) {
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = 0;
  if (port == 0)
    bound = srv.bind_to_any_port("127.0.0.1");
  else if (srv.bind_to_port("127.0.0.1", port))
    bound = port;
  if (bound <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  return bound;
}

}  // namespace standin
