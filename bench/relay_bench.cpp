// Measures the remote MCP bridge: N lock-step round trips of a small
// tools/call through `tidewharf mcp serve` (TIDEWHARF_MCP_URL set) against
// a keep-alive loopback endpoint of its own, beside what the round trip
// cannot do without:
//   - one curl process posting the same body N times on one connection;
//   - N lock-step round trips of the same line through `cat`, the cost of
//     the stdio transport itself.
// The target: bridge <= 1.25 x (curl + cat). Every run's replies are
// checked, and the endpoint counts the connections each run used. Rounds
// alternate between the three so that a busy machine slows them alike;
// figures are medians. Prints a Markdown table and writes it to OUT_DIR.
//
//   tidewharf-bench-relay TIDEWHARF CURL OUT_DIR [N] [ROUNDS]

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"

namespace {

using bench::Child;
using bench::fail;
using bench::median;
using Clock = std::chrono::steady_clock;

const std::string kToken = "bench-relay-token";
const std::string kRequest =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tidewharf_check_simulation_state","arguments":{"job_id":"sim-job-1"}}})";
const std::string kReply =
    R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"job_id\":\"sim-job-1\",\"status\":\"running\"}"}],"structuredContent":{"job_id":"sim-job-1","status":"running"}}})";

// The loopback endpoint: every POST with the bench token gets kReply; the
// client ports it saw tell how many connections a run used.
class Endpoint {
 public:
  Endpoint() {
    srv_.set_keep_alive_max_count(1u << 30);
    srv_.set_keep_alive_timeout(60);
    srv_.set_tcp_nodelay(true);
    srv_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ports_.insert(req.remote_port);
        ++posts_;
        if (req.body != kRequest) ++wrong_;
      }
      if (req.get_header_value("Authorization") != "Bearer " + kToken) {
        res.status = 401;
        return;
      }
      res.set_content(kReply, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) fail("endpoint: cannot listen on loopback");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Endpoint() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  // Starts counting afresh.
  void reset() {
    std::lock_guard lock(mu_);
    ports_.clear();
    posts_ = wrong_ = 0;
  }
  // Connections and posts since reset(); fails when a body was not kRequest.
  std::pair<std::size_t, std::size_t> counts() {
    std::lock_guard lock(mu_);
    if (wrong_ != 0) fail(std::to_string(wrong_) + " posts did not carry the request line byte for byte");
    return {ports_.size(), posts_};
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::set<int> ports_;
  std::size_t posts_ = 0, wrong_ = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// N lock-step round trips through a program that reads lines and answers
// each with one line, from its start to its exit.
double lockStep(const std::vector<std::string>& argv, const std::vector<std::string>& env, int n,
                const std::string& want) {
  const auto start = Clock::now();
  Child child(argv, env);
  const std::string line = kRequest + "\n";
  for (int i = 0; i < n; ++i) {
    child.send(line);
    if (std::string got = child.line(); got != want) fail(argv[0] + " answered " + got.substr(0, 200));
  }
  child.closeInput();
  if (int status = child.wait(); status != 0) fail(argv[0] + " exited with status " + std::to_string(status));
  return seconds(Clock::now() - start);
}

// One curl process posting kRequest n times, one connection kept alive.
double curlPosts(const std::string& curl, const std::string& config) {
  const auto start = Clock::now();
  Child child({curl, "-s", "-K", config}, {}, Child::Output::DevNull);
  child.closeInput();
  if (int status = child.wait(); status != 0) fail("curl exited with status " + std::to_string(status));
  return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tidewharf-bench-relay TIDEWHARF CURL OUT_DIR [N] [ROUNDS]\n");
    return 2;
  }
  const std::string tidewharf = argv[1], curl = argv[2], outDir = argv[3];
  const int n = argc > 4 ? std::atoi(argv[4]) : 2000;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
  if (n <= 0 || rounds <= 0) {
    std::fprintf(stderr, "tidewharf-bench-relay: N and ROUNDS must be positive\n");
    return 2;
  }
  try {
    Endpoint endpoint;
    const std::vector<std::string> env = {
        "TIDEWHARF_TOKEN=" + kToken,
        "TIDEWHARF_MCP_URL=" + endpoint.url(),
        "TIDEWHARF_BASE_URL=http://127.0.0.1:1",
        "PATH=/usr/bin:/bin",
    };
    const std::string body = outDir + "/relay-request.json", config = outDir + "/relay-curl.conf";
    std::ofstream(body, std::ios::binary) << kRequest;
    {
      std::ofstream c(config);
      c << "header = \"Accept: application/json, text/event-stream\"\n"
        << "header = \"Content-Type: application/json\"\n"
        << "header = \"Authorization: Bearer " << kToken << "\"\n"
        << "data-binary = \"@" << body << "\"\n";
      for (int i = 0; i < n; ++i) c << "url = \"" << endpoint.url() << "\"\n";
    }

    std::vector<double> bridge, cat, posts;
    struct Seen {
      std::size_t connections, posts;
    } bridgeSeen{}, curlSeen{};
    for (int r = 0; r < rounds; ++r) {
      endpoint.reset();
      bridge.push_back(lockStep({tidewharf, "mcp", "serve"}, env, n, kReply));
      auto [bc, bp] = endpoint.counts();
      bridgeSeen = {std::max(bridgeSeen.connections, bc), bp};
      cat.push_back(lockStep({"cat"}, env, n, kRequest));
      endpoint.reset();
      posts.push_back(curlPosts(curl, config));
      auto [cc, cp] = endpoint.counts();
      curlSeen = {std::max(curlSeen.connections, cc), cp};
      if (bp != static_cast<std::size_t>(n) || cp != static_cast<std::size_t>(n))
        fail("posts seen: bridge " + std::to_string(bp) + ", curl " + std::to_string(cp));
    }

    const double b = median(bridge), c = median(cat), p = median(posts);
    const double ratio = b / (p + c);
    char table[2048];
    std::snprintf(table, sizeof table,
                  "Lock-step tools/call relay, %d round trips, median of %d rounds\n\n"
                  "| contender | total | per round trip | connections |\n"
                  "|---|---|---|---|\n"
                  "| tidewharf mcp serve (relay) | %.1f ms | %.1f us | %zu |\n"
                  "| curl, one process, N posts | %.1f ms | %.1f us | %zu |\n"
                  "| cat, lock-step lines | %.1f ms | %.1f us | - |\n"
                  "| curl + cat | %.1f ms | %.1f us | |\n\n"
                  "relay / (curl + cat): %.2f x (target <= 1.25 x: %s)\n",
                  n, rounds, b * 1e3, b / n * 1e6, bridgeSeen.connections, p * 1e3, p / n * 1e6, curlSeen.connections,
                  c * 1e3, c / n * 1e6, (p + c) * 1e3, (p + c) / n * 1e6, ratio, ratio <= 1.25 ? "met" : "MISSED");
    std::fputs(table, stdout);
    std::ofstream(outDir + "/relay.md") << table;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tidewharf-bench-relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
