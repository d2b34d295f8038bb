// A loopback server for the benchmark: answers every GET with the bytes of
// one file as application/json, keeping connections alive.
//
//   tidewharf-bench-serve FILE [--port N]   prints "listening on http://127.0.0.1:PORT"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  std::string path;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (!a.empty() && a[0] != '-' && path.empty()) {
      path = a;
    } else {
      std::fprintf(stderr, "usage: tidewharf-bench-serve FILE [--port N]\n");
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: tidewharf-bench-serve FILE [--port N]\n");
    return 2;
  }

  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "tidewharf-bench-serve: cannot open %s\n", path.c_str());
    return 1;
  }
  auto body = std::make_shared<const std::string>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (f.bad()) {
    std::fprintf(stderr, "tidewharf-bench-serve: cannot read %s\n", path.c_str());
    return 1;
  }

  httplib::Server srv;
  srv.set_keep_alive_max_count(1000);
  srv.set_keep_alive_timeout(30);
  srv.Get(".*", [body](const httplib::Request&, httplib::Response& res) {
    // Streamed from the one copy in memory: copying 16 MiB into every
    // response would add to the fetch time being measured.
    res.set_content_provider(body->size(), "application/json",
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  });

  if (port == 0)
    port = srv.bind_to_any_port("127.0.0.1");
  else if (!srv.bind_to_port("127.0.0.1", port))
    port = -1;
  if (port <= 0) {
    std::fprintf(stderr, "tidewharf-bench-serve: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return srv.listen_after_bind() ? 0 : 1;
}
