// Measures `tidewharf mcp serve` side by side with `cat` and with the SDK
// peer (bench/mcp-peer), in one run, against a keep-alive loopback HTTP
// server of its own:
//   - lock-step ping round trips (write a line, wait for the reply);
//   - lock-step tools/call of a GET tool with a small reply, beside one
//     curl process fetching the URL 1,000 times on one connection (its
//     run time per fetch, one run per round) plus the cat round trip;
//   - pipelined pings: 10,000 lines written at once, replies read as they
//     come;
//   - peak RSS idle after initialize, and after 4 MiB request lines and
//     16 MiB replies.
// Rounds alternate between the contenders so that a busy machine slows
// them alike; figures are medians (of the samples, or of the rounds for
// curl and the pipelined batches). Prints a Markdown table.
//
//   tidewharf-bench-mcp TIDEWHARF NODE PEER_SCRIPT CURL OUT_DIR [ROUNDS]

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "json/json.hpp"

namespace {

using bench::Child;
using bench::fail;
using bench::median;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- replies and request lines ----

// {"columns":[...],"rows":[[1,"name-1",0.25,true],...]} of about `size` bytes.
std::string tableJSON(std::size_t size) {
  std::string s = R"({"columns":["id","name","score","active"],"rows":[)";
  for (int i = 1; s.size() + 64 < size; ++i) {
    const std::string n = std::to_string(i);
    if (i > 1) s += ',';
    s.append("[").append(n).append(",\"name-").append(n).append("\",");
    s.append(std::to_string(i % 1000)).append(".25,").append(i % 2 ? "true" : "false").append("]");
  }
  s.append("]}");
  return s;
}

const std::string kSmallReply = R"({"job_id":"j1","status":"completed","steps":[{"name":"plan","ok":true}]})";
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                          "\n";
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                 "\n";
const std::string kSmallCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tidewharf.workflow.status","arguments":{"job_id":"small"}}})"
    "\n";
const std::string kLargeCall =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tidewharf.workflow.recipes","arguments":{}}})"
    "\n";

constexpr std::size_t kMaxLine = (4u << 20) - 1;

// A ping whose id is a string that fills a 4 MiB line.
std::string largePing() {
  std::string head = R"({"jsonrpc":"2.0","id":")", tail = R"(","method":"ping"})";
  return head + std::string(kMaxLine - head.size() - tail.size(), 'i') + tail + "\n";
}

// A POST tool call whose arguments fill a 4 MiB line with a table of short
// values.
std::string largeArgumentsCall() {
  std::string head =
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"tidewharf.workflow.run","arguments":{"goal":"g","inputs":)";
  std::string tail = "}}}";
  return head + tableJSON(kMaxLine - head.size() - tail.size() - 64) + tail + "\n";
}

struct Contender {
  std::string name;
  std::vector<std::string> argv;
  bool mcp;  // false for cat
};

// ---- the figures ----

struct Samples {
  std::vector<double> pingRTT, callRTT, pipelined;
  long idleKiB = 0, loadedKiB = 0;
};

void lockStep(Child& c, const std::string& line, int n, std::vector<double>& out) {
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    c.send(line);
    c.line();
    out.push_back(micros(Clock::now() - t0));
  }
}

// Requests per second for `count` pings written at once.
double pipelined(Child& c, int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += kPing;
  std::exception_ptr writeFailure;
  const auto t0 = Clock::now();
  const auto elapsed = [&] {
    std::thread writer([&] {
      try {
        c.send(all);
      } catch (...) {
        writeFailure = std::current_exception();
      }
    });
    // Joined however reading ends: a child that stops reading fails the
    // write too, so the writer always ends.
    struct Join {
      std::thread& t;
      ~Join() { t.join(); }
    } join{writer};
    c.skipLines(static_cast<std::size_t>(count));
    return Clock::now() - t0;
  }();
  if (writeFailure) std::rethrow_exception(writeFailure);
  return count / std::chrono::duration<double>(elapsed).count();
}

// Microseconds per fetch of one curl process fetching `url` n times on one
// connection: the process's whole run, start and exit included, divided
// by n (so n should be large enough to make its start negligible).
double curlPerFetch(const std::string& curl, const std::string& url, int n, const std::string& dir) {
  const std::string config = dir + "/curl-urls.txt";
  {
    std::ofstream f(config);
    for (int i = 0; i < n; ++i) f << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  const std::string cmd =
      curl + " -s -S --noproxy '*' -H 'Authorization: Bearer bench' -w '%{http_code}\\n' -K " + config + " 2>&1";
  auto t0 = Clock::now();
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) fail("cannot run curl");
  int ok = 0;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p.get())) ok += std::string_view(buf) == "200\n";
  p.reset();
  const double elapsed = micros(Clock::now() - t0);
  if (ok != n) fail("curl fetched " + std::to_string(ok) + " of " + std::to_string(n));
  return elapsed / n;
}

std::string resultOf(const std::string& line) {
  const json::Value v = json::parse(line);
  const json::Value* r = v.find("result");
  if (!r) fail("not a result: " + line.substr(0, 300));
  return json::write(*r);
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 6) {
    std::fprintf(stderr, "usage: tidewharf-bench-mcp TIDEWHARF NODE PEER_SCRIPT CURL OUT_DIR [ROUNDS]\n");
    return 2;
  }
  const std::string tidewharf = argv[1], node = argv[2], peer = argv[3], curl = argv[4], out = argv[5];
  const int rounds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 10;
  signal(SIGPIPE, SIG_IGN);

  // The service: a small reply, a 16 MiB one, and a POST that takes the
  // large arguments.
  const auto large = std::make_shared<const std::string>(tableJSON((16u << 20) - 1024));
  httplib::Server service;
  service.set_tcp_nodelay(true);  // small replies are not held back for an ACK
  service.set_keep_alive_max_count(1 << 20);
  service.set_keep_alive_timeout(60);
  service.set_payload_max_length(64u << 20);
  service.Get("/workflow/jobs/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kSmallReply, "application/json");
  });
  service.Get("/workflow/recipes", [large](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(large->size(), "application/json",
                             [large](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(large->data() + offset, length);
                             });
  });
  service.Post("/workflow/run", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"job_id":"j2","status":"queued"})", "application/json");
  });
  const int port = service.bind_to_any_port("127.0.0.1");
  if (port <= 0) fail("cannot listen on 127.0.0.1");
  std::thread serving([&] { service.listen_after_bind(); });
  // On a failure too, the server stops before its thread is destroyed.
  struct StopServing {
    httplib::Server& service;
    std::thread& serving;
    ~StopServing() {
      service.stop();
      if (serving.joinable()) serving.join();
    }
  } stopServing{service, serving};
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::vector<std::string> env = {"TIDEWHARF_TOKEN=bench", "TIDEWHARF_BASE_URL=" + base,
                                  "PEER_TOOLS=" + out + "/tools.json"};
  for (const char* name : {"PATH", "HOME"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  const std::string errors = out + "/mcp-stderr.txt";

  // The peer serves the catalogue exactly as tidewharf lists it.
  std::string ourTools, ourCall;
  {
    Child tw({tidewharf, "mcp", "serve"}, env, Child::Output::Pipe, errors);
    const std::string list = tw.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                        "\n");
    const json::Value v = json::parse(list);
    std::ofstream(out + "/tools.json") << json::write(v.find("result")->asObject().at("tools"));
    ourTools = resultOf(list);
    ourCall = resultOf(tw.request(kSmallCall));
  }

  const std::vector<Contender> contenders = {
      {"cat", {"cat"}, false},
      {"tidewharf mcp serve", {tidewharf, "mcp", "serve"}, true},
      {"SDK peer", {node, peer}, true},
  };
  std::vector<Samples> samples(contenders.size());
  std::vector<double> curlTimes;

  // Peak RSS, each in a fresh process: idle after initialize, then loaded.
  for (std::size_t i = 1; i < contenders.size(); ++i) {
    Child c(contenders[i].argv, env, Child::Output::Pipe, errors);
    c.request(kInitialize);
    c.send(kInitialized);
    c.request(kPing);
    samples[i].idleKiB = c.peakKiB();
    const std::string bigPing = largePing(), bigCall = largeArgumentsCall();
    for (int k = 0; k < 2; ++k) {
      if (c.request(bigPing).size() < kMaxLine - 100) fail(contenders[i].name + ": the 4 MiB ping was not echoed");
      c.request(bigCall);
    }
    for (int k = 0; k < 2; ++k) {
      if (c.request(kLargeCall).find("structuredContent") == std::string::npos) {
        fail(contenders[i].name + ": the 16 MiB reply came without structuredContent");
      }
    }
    samples[i].loadedKiB = c.peakKiB();
  }

  // Round trips and throughput, one long-lived process per contender.
  std::vector<std::unique_ptr<Child>> children;
  for (const auto& c : contenders) {
    children.push_back(std::make_unique<Child>(c.argv, env, Child::Output::Pipe, errors));
    if (!c.mcp) continue;
    children.back()->request(kInitialize);
    children.back()->send(kInitialized);
  }
  // Honesty: both servers list the same catalogue and answer a call alike.
  if (resultOf(children[2]->request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                    "\n")) != ourTools)
    fail("the SDK peer lists another catalogue");
  if (resultOf(children[2]->request(kSmallCall)) != ourCall) fail("the SDK peer answers the call differently");

  // Samples alternate between the contenders one request at a time, so
  // that a change in the machine's load falls on all of them alike.
  const int pings = 200, calls = 50;
  auto alternate = [&](const std::string& line, int n, bool mcpOnly, auto member) {
    for (int k = 0; k < n; ++k) {
      for (std::size_t i = 0; i < contenders.size(); ++i) {
        if (mcpOnly && !contenders[i].mcp) continue;
        lockStep(*children[i], line, 1, samples[i].*member);
      }
    }
  };
  {
    Samples warm;  // warm-up: connections made, code and data paged in
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      lockStep(*children[i], kPing, 200, warm.pingRTT);
      if (contenders[i].mcp) lockStep(*children[i], kSmallCall, 50, warm.callRTT);
    }
  }
  for (int r = 0; r < rounds; ++r) {
    alternate(kPing, pings, false, &Samples::pingRTT);
    alternate(kSmallCall, calls, true, &Samples::callRTT);
    curlTimes.push_back(curlPerFetch(curl, base + "/workflow/jobs/small", 1000, out));
    for (std::size_t i = 0; i < contenders.size(); ++i) samples[i].pipelined.push_back(pipelined(*children[i], 10000));
  }
  children.clear();

  const double catRTT = median(samples[0].pingRTT), twRTT = median(samples[1].pingRTT),
               sdkRTT = median(samples[2].pingRTT);
  const double twCall = median(samples[1].callRTT), sdkCall = median(samples[2].callRTT);
  const double curlFetch = median(curlTimes);
  const double twRate = median(samples[1].pipelined), sdkRate = median(samples[2].pipelined),
               catRate = median(samples[0].pipelined);
  auto mib = [](long kib) { return kib / 1024.0; };
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };

  std::printf("\n%d rounds of %d lock-step pings, %d calls and one pipelined batch per contender; medians\n\n", rounds,
              pings, calls);
  std::printf("| figure | cat / curl | tidewharf mcp serve | SDK peer | goal | result |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf(
      "| lock-step `ping` round trip | %.1f µs (cat) | %.1f µs (%.2f× cat) | %.1f µs (%.1f× tidewharf) | "
      "≤ 2× cat | %s |\n",
      catRTT, twRTT, twRTT / catRTT, sdkRTT, sdkRTT / twRTT, verdict(twRTT <= 2 * catRTT));
  std::printf(
      "| lock-step `tools/call`, GET, small reply | %.1f µs (curl %.1f per fetch + cat %.1f) | %.1f µs (%.2f× "
      "curl + cat) | %.1f µs (%.1f× tidewharf) | ≤ 1.25× curl + cat; ≥ 5× faster than the peer | %s; %s |\n",
      curlFetch + catRTT, curlFetch, catRTT, twCall, twCall / (curlFetch + catRTT), sdkCall, sdkCall / twCall,
      verdict(twCall <= 1.25 * (curlFetch + catRTT)), verdict(sdkCall >= 5 * twCall));
  std::printf(
      "| pipelined `ping`, 10,000 at once | %.0f lines/s (cat) | %.0f req/s (%.2f× cat) | %.0f req/s (tidewharf "
      "%.1f×) | ≥ 1 M req/s and ≥ 20× the peer | %s |\n",
      catRate, twRate, twRate / catRate, sdkRate, twRate / sdkRate, verdict(twRate >= 1e6 && twRate >= 20 * sdkRate));
  std::printf("| peak RSS idle, after `initialize` | | %.1f MiB | %.1f MiB | ≤ 16 MiB | %s |\n",
              mib(samples[1].idleKiB), mib(samples[2].idleKiB), verdict(mib(samples[1].idleKiB) <= 16));
  std::printf("| peak RSS after 4 MiB request lines and 16 MiB replies | | %.1f MiB | %.1f MiB | ≤ 64 MiB | %s |\n",
              mib(samples[1].loadedKiB), mib(samples[2].loadedKiB), verdict(mib(samples[1].loadedKiB) <= 64));
  // The figures by name, for bench/all.sh.
  std::ofstream figures(out + "/mcp-figures.txt");
  figures << "ping_cat_us " << catRTT << "\nping_tw_us " << twRTT << "\nping_sdk_us " << sdkRTT << "\n"
          << "call_curl_us " << curlFetch << "\ncall_tw_us " << twCall << "\ncall_sdk_us " << sdkCall << "\n"
          << "pipe_cat_per_s " << catRate << "\npipe_tw_per_s " << twRate << "\npipe_sdk_per_s " << sdkRate << "\n"
          << "rss_idle_tw_kib " << samples[1].idleKiB << "\nrss_loaded_tw_kib " << samples[1].loadedKiB << "\n";
  if (!figures) fail("cannot write " + out + "/mcp-figures.txt");
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "tidewharf-bench-mcp: %s\n", e.what());
  return 1;
}
