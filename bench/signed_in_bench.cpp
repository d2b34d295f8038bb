// What signing in costs, side by side with a static token in one run,
// against a keep-alive loopback HTTP server of its own and the real
// gnome-keyring of the session bus it is started in (bench/signed_in.sh
// starts it in a private one, with a session stored that needs no renewal):
//   - `mcp serve`: one lock-step tools/call (GET, small reply), signed in
//     and with a static token, two long-lived processes, calls alternating;
//   - `workflow capabilities` (small reply): the whole run of the command,
//     signed in and with a static token, runs alternating;
//   - the floors beneath a signed-in call, measured in this process over
//     the program's own D-Bus client: a round trip to the bus, one to the
//     keyring, a read of the session over a kept connection (what every
//     request of a signed-in run pays), and a read on a new connection.
// With a second binary (BASELINE), its signed-in figures are measured in
// the same rounds, for a before-and-after in one run. Figures are medians.
// Prints a Markdown table.
//
//   tidewharf-bench-signed-in TIDEWHARF OUT_DIR [ROUNDS] [BASELINE]

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "dbus/connection.hpp"
#include "oauth/credentials.hpp"
#include "secret_service/secret_service.hpp"

namespace {

using bench::fail;
using bench::median;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const std::string kReply = R"({"capabilities":["research.web","persona.panel","report.markdown"],"max_steps":12})";
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
const std::string kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tidewharf.workflow.status","arguments":{"job_id":"small"}}})"
    "\n";

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The time of one whole run of `argv`, its output to `outPath`.
double runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outPath,
               const std::string& errPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = 0;
  const auto t0 = Clock::now();
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cStrings(argv).data(), cStrings(env).data()) != 0)
    fail("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = micros(Clock::now() - t0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[0] + " failed; see " + errPath);
  return t;
}

std::string slurp(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

struct Contender {
  std::string name;
  std::string binary;
  bool signedIn;
  std::vector<double> call, command;
};

}  // namespace

int run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tidewharf-bench-signed-in TIDEWHARF OUT_DIR [ROUNDS] [BASELINE]\n");
    return 2;
  }
  const std::string out = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  signal(SIGPIPE, SIG_IGN);

  httplib::Server service;
  service.set_tcp_nodelay(true);
  service.set_keep_alive_max_count(1 << 20);
  service.set_keep_alive_timeout(60);
  service.Get(R"(/workflow/.*)", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer bench-token") res.status = 401;
    res.set_content(kReply, "application/json");
  });
  const int port = service.bind_to_any_port("127.0.0.1");
  if (port <= 0) fail("cannot listen on 127.0.0.1");
  std::thread serving([&] { service.listen_after_bind(); });
  struct Stop {  // on every way out, so that a failure is reported, not a terminate
    httplib::Server& service;
    std::thread& serving;
    ~Stop() {
      service.stop();
      if (serving.joinable()) serving.join();
    }
  } stop{service, serving};

  const std::vector<std::string> common = {"TIDEWHARF_BASE_URL=http://127.0.0.1:" + std::to_string(port),
                                           "PATH=" + fromEnv("PATH"), "HOME=" + fromEnv("HOME"),
                                           "DBUS_SESSION_BUS_ADDRESS=" + fromEnv("DBUS_SESSION_BUS_ADDRESS"),
                                           "XDG_RUNTIME_DIR=" + fromEnv("XDG_RUNTIME_DIR")};
  auto envOf = [&](const Contender& c) {
    std::vector<std::string> env = common;
    if (!c.signedIn) env.push_back("TIDEWHARF_TOKEN=bench-token");
    return env;
  };
  std::vector<Contender> contenders = {{"static token", argv[1], false, {}, {}}, {"signed in", argv[1], true, {}, {}}};
  if (argc > 4) contenders.push_back({"signed in (baseline)", argv[4], true, {}, {}});
  const std::string errors = out + "/signed-in-stderr.txt", output = out + "/signed-in-output.txt";

  // Honesty: every contender prints the same reply and answers a call alike.
  std::vector<std::unique_ptr<bench::Child>> servers;
  std::string firstOutput, firstCall;
  for (const Contender& c : contenders) {
    runOnce({c.binary, "workflow", "capabilities"}, envOf(c), output, errors);
    servers.push_back(std::make_unique<bench::Child>(std::vector<std::string>{c.binary, "mcp", "serve"}, envOf(c),
                                                     bench::Child::Output::Pipe, errors));
    servers.back()->request(kInitialize);
    const std::string call = servers.back()->request(kCall);
    if (call.find("\"isError\"") != std::string::npos) fail(c.name + ": the tool call failed: " + call);
    if (firstOutput.empty()) {
      firstOutput = slurp(output);
      firstCall = call;
    } else if (slurp(output) != firstOutput || call != firstCall) {
      fail(c.name + " does not print what the first contender prints");
    }
  }

  // The floors, over the program's own client on the same bus.
  const std::string bus = fromEnv("DBUS_SESSION_BUS_ADDRESS");
  dbus::Connection probe({}, bus);
  oauth::KeyringStore store({.busAddress = bus, .runtimeDir = "", .root = ""});
  std::vector<double> busPing, keyringPing, keptRead, newRead;
  auto ping = [&](const char* destination, const char* path) {
    const auto t0 = Clock::now();
    probe.await(
        {},
        probe.send(
            {.destination = destination, .path = path, .interface = "org.freedesktop.DBus.Peer", .member = "Ping"}));
    return micros(Clock::now() - t0);
  };
  auto timed = [](const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return micros(Clock::now() - t0);
  };

  const int calls = 50, commands = 10;
  for (int warm = 0; warm < 20; ++warm)
    for (auto& s : servers) s->request(kCall);
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < calls; ++k) {
      for (std::size_t i = 0; i < contenders.size(); ++i) {
        const auto t0 = Clock::now();
        servers[i]->request(kCall);
        contenders[i].call.push_back(micros(Clock::now() - t0));
      }
      busPing.push_back(ping("org.freedesktop.DBus", "/org/freedesktop/DBus"));
      keyringPing.push_back(ping("org.freedesktop.secrets", "/org/freedesktop/secrets"));
      keptRead.push_back(timed([&] { store.Load({}); }));
    }
    for (int k = 0; k < commands; ++k) {
      for (Contender& c : contenders)
        c.command.push_back(runOnce({c.binary, "workflow", "capabilities"}, envOf(c), "/dev/null", errors));
      newRead.push_back(
          timed([&] { secret_service::get({}, bus, oauth::KeyringStore::kService, oauth::KeyringStore::kAccount); }));
    }
  }
  servers.clear();

  const Contender& fixed = contenders[0];
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  std::printf("\n%d rounds of %d lock-step tool calls and %d command runs per contender, alternating; medians\n\n",
              rounds, calls, commands);
  std::printf("| figure | static token | signed in | signed in minus static | goal | result |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (std::size_t i = 1; i < contenders.size(); ++i) {
    const Contender& c = contenders[i];
    const char* tag = i == 1 ? "" : " (baseline)";
    const double call = median(c.call) - median(fixed.call), command = median(c.command) - median(fixed.command);
    std::printf(
        "| `mcp serve`: one `tools/call`, GET, small reply%s | %.0f µs | %.0f µs | %+.0f µs | ≤ +300 µs | %s |\n", tag,
        median(fixed.call), median(c.call), call, verdict(call <= 300));
    std::printf("| `workflow capabilities`, small reply, whole run%s | %.2f ms | %.2f ms | %+.2f ms | ≤ +5 ms | %s |\n",
                tag, median(fixed.command) / 1000, median(c.command) / 1000, command / 1000, verdict(command <= 5000));
  }
  std::printf("\n| beneath a signed-in call (this process, the program's D-Bus client) | median |\n|---|---|\n");
  std::printf("| round trip to the bus (`Peer.Ping` to org.freedesktop.DBus) | %.0f µs |\n", median(busPing));
  std::printf("| round trip to the keyring (`Peer.Ping` to org.freedesktop.secrets) | %.0f µs |\n",
              median(keyringPing));
  std::printf("| one read of the session, kept connection (search and secret in one round trip) | %.0f µs |\n",
              median(keptRead));
  std::printf(
      "| one read on a new connection (connect, authenticate, session, collection, search, secret) | %.0f µs |\n",
      median(newRead));
  // The figures by name, for bench/all.sh.
  std::ofstream figures(out + "/signed-in-figures.txt");
  figures << "call_static_us " << median(fixed.call) << "\ncall_signed_us " << median(contenders[1].call) << "\n"
          << "command_static_ms " << median(fixed.command) / 1000 << "\ncommand_signed_ms "
          << median(contenders[1].command) / 1000 << "\n";
  if (!figures) throw std::runtime_error("cannot write " + out + "/signed-in-figures.txt");
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tidewharf-bench-signed-in: %s\n", e.what());
    return 1;
  }
}
