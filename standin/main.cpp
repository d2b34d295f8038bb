// tidewharf-standin: the command line of the local stand-in (stand_in.hpp).
// Its flags follow the program's own flag rules (platform/flags.hpp); a flag
// error is the flag set's message and listing on standard error and exit
// status 2, a scenario with a mistake one "tidewharf-standin: ..." line and
// exit status 2, a stand-in that cannot start one such line and exit status
// 1. An interrupt, terminate or hangup signal ends it with status 0, after
// removing the files it made (unless -keep-files).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "made_files.hpp"
#include "platform/flags.hpp"
#include "platform/io.hpp"
#include "platform/text.hpp"
#include "scenario.hpp"
#include "stand_in.hpp"

namespace {

namespace flags = platform::flags;
namespace io = platform::io;

constexpr int kUsageError = 2;
// The flag set's error for -h and --help.
constexpr std::string_view kHelpRequested = "flag: help requested";

constexpr std::string_view kAbout = R"(Usage: tidewharf-standin [FLAGS]

Serves a stand-in of the TideWharf research service on 127.0.0.1, for trying
tidewharf and testing scripts without an account:
  - the service API: the workflow and persona endpoints;
  - the remote MCP endpoint with the eight simulation tools, at /mcp;
  - with --oauth-ca, an HTTPS authorization server for `tidewharf auth login`,
    whose certificate authority it makes at start and writes to that file;
  - the journal of every request it received, at /_standin/requests.
It prints "oauth on https://127.0.0.1:PORT" (with --oauth-ca), then
"listening on http://127.0.0.1:PORT" once it takes connections, and serves
until it is stopped (Ctrl-C, SIGTERM or SIGHUP), removing the files it
made.

Point tidewharf at it with
  TIDEWHARF_BASE_URL=http://127.0.0.1:PORT TIDEWHARF_TOKEN=any-token
  TIDEWHARF_MCP_URL=http://127.0.0.1:PORT/mcp
(--ready-file writes these, for `set -a; . FILE`) or, to sign in instead of
using a token,
  TIDEWHARF_AUTH0_DOMAIN=https://127.0.0.1:OAUTH_PORT SSL_CERT_FILE=FILE
  TIDEWHARF_AUTH0_CLIENT_ID=any-id TIDEWHARF_AUTH0_AUDIENCE=any-audience
Signing in replaces the session in your secret store: sign in inside a
private keyring (scripts/private-keyring.sh in the source tree) to keep yours.

It is a stand-in: the answers are canned unless a --scenario scripts jobs,
faults, sign-ins and tool errors (man tidewharf-standin), identifiers count
up from 1 (job-1, cohort-1, session-1, guide-1, ...), any bearer token is
accepted, and nothing is kept once it stops.

)";

// "Flags:" and the flag set's entries, for --help.
std::string flagListing(const flags::FlagSet& set) {
  const std::string usage = set.usage();
  return "Flags:\n" + usage.substr(usage.find('\n') + 1);
}

// What the command line asks for.
struct Options {
  standin::StandIn::Settings settings;
  std::string scenario;   // empty: none
  std::string readyFile;  // empty: none
  standin::MadeFiles::AtEnd atEnd = standin::MadeFiles::AtEnd::Remove;
};

// The options from the arguments. Throws flags::FlagError after writing the
// complaint and the listing to `err`; -h and --help write the help to `out`
// and throw FlagError("flag: help requested").
Options parse(const std::vector<std::string>& args, io::Writer& out, io::Writer& err) {
  const standin::OAuthServer::Settings defaults;
  const int defaultPending = static_cast<int>(defaults.polls.size());
  io::StringWriter complaints;
  flags::FlagSet set("tidewharf-standin", complaints);
  std::int64_t& port = set.integer("port", 0, "port of the service API and the MCP endpoint (0: any free port)");
  std::string& caFile =
      set.text("oauth-ca", "", "start the authorization server; write its certificate authority (PEM) to this file");
  std::int64_t& oauthPort = set.integer("oauth-port", 0, "port of the authorization server (0: any free port)");
  std::int64_t& pending = set.integer("oauth-pending", defaultPending,
                                      "token polls answered authorization_pending before a sign-in is approved");
  std::int64_t& lifetime =
      set.integer("oauth-lifetime", defaults.tokenLifetime, "lifetime of an access token, in seconds");
  std::string& scenario = set.text("scenario", "", "script jobs, faults, sign-ins and tool errors from this JSON file");
  std::string& readyFile =
      set.text("ready-file", "", "once every port listens, write the client's environment (NAME=value lines) here");
  bool& keep = set.boolean("keep-files", false, "keep the certificate and ready files when it ends");

  auto refuse = [&](const std::string& message) {
    err.write(message + "\n" + set.usage());
    throw flags::FlagError(message);
  };
  try {
    set.parse(args);
  } catch (const flags::FlagError& e) {
    if (e.what() == kHelpRequested)
      out.write(std::string(kAbout) + flagListing(set));
    else
      err.write(complaints.str());
    throw;
  }
  if (!set.args().empty()) refuse("unexpected argument " + platform::text::quote(set.args().front()));
  auto inRange = [&](const char* name, std::int64_t value, std::int64_t max) {
    if (value < 0 || value > max)
      refuse("invalid value " + platform::text::quote(std::to_string(value)) + " for flag -" + name +
             ": value out of range");
    return static_cast<int>(value);
  };
  constexpr std::int64_t kMaxInt = std::numeric_limits<int>::max();
  Options o;
  o.settings.port = inRange("port", port, 65535);
  const int oPort = inRange("oauth-port", oauthPort, 65535);
  const int oPending = inRange("oauth-pending", pending, kMaxInt);
  const int oLifetime = inRange("oauth-lifetime", lifetime, kMaxInt);
  if (caFile.empty()) {
    // Only a value other than the default can be told apart from no flag.
    if (oauthPort != defaults.port || pending != defaultPending || lifetime != defaults.tokenLifetime)
      refuse("-oauth-port, -oauth-pending and -oauth-lifetime need -oauth-ca");
  } else {
    standin::OAuthServer::Settings oauth;
    oauth.caFile = caFile;
    oauth.port = oPort;
    oauth.polls.assign(static_cast<std::size_t>(oPending), "authorization_pending");
    oauth.tokenLifetime = oLifetime;
    o.settings.oauth = oauth;
  }
  o.scenario = scenario;
  o.readyFile = readyFile;
  if (keep) o.atEnd = standin::MadeFiles::AtEnd::Keep;
  return o;
}

// Reads the scenario into `o`; its sign-in script goes over the flags'
// settings. Throws standin::ScenarioError.
void applyScenario(Options& o) {
  standin::Scenario scenario = standin::loadScenario(o.scenario);
  if (scenario.signIn) {
    if (!o.settings.oauth)
      throw standin::ScenarioError(o.scenario + ": /sign_in: needs the authorization server; start with -oauth-ca");
    const standin::SignInScript& s = *scenario.signIn;
    standin::OAuthServer::Settings& oauth = *o.settings.oauth;
    if (s.polls) oauth.polls = *s.polls;
    if (s.outcome) oauth.outcome = *s.outcome;
    if (s.description) oauth.description = *s.description;
    if (s.codeLifetime) oauth.codeLifetime = *s.codeLifetime;
    if (s.tokenLifetime) oauth.tokenLifetime = *s.tokenLifetime;
    if (s.rotate) oauth.rotate = *s.rotate;
    if (s.refuseAfter) oauth.refuseAfter = *s.refuseAfter;
  }
  o.settings.scenario = std::move(scenario);
}

// `path` made absolute, for a client that runs elsewhere; as given when that
// fails.
std::string absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

// What the ready file holds: the environment a client needs, one
// NAME=value line each, values quoted for a shell only where they must be.
std::string readyEnvironment(const standin::StandIn& s, const Options& o) {
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port());
  std::string env = "TIDEWHARF_BASE_URL=" + url + "\nTIDEWHARF_MCP_URL=" + url + "/mcp\n";
  if (o.settings.oauth) {
    env += "TIDEWHARF_AUTH0_DOMAIN=https://127.0.0.1:" + std::to_string(s.oauthPort()) +
           "\nTIDEWHARF_AUTH0_CLIENT_ID=standin-client\nTIDEWHARF_AUTH0_AUDIENCE=https://api.standin.invalid/\n"
           "SSL_CERT_FILE=" +
           platform::text::shellWord(absolute(o.settings.oauth->caFile)) + "\n";
  }
  return env;
}

// For a person at a terminal: how to point the program at the stand-in.
std::string hint(const standin::StandIn& s, const Options& o) {
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port());
  std::string h = "\nIn another shell:\n  export TIDEWHARF_BASE_URL=" + url + " TIDEWHARF_MCP_URL=" + url +
                  "/mcp TIDEWHARF_TOKEN=any-token\n  tidewharf workflow capabilities\n";
  if (o.settings.oauth) {
    h += "To sign in instead (inside scripts/private-keyring.sh bash, so that your own session stays):\n"
         "  unset TIDEWHARF_TOKEN\n  export TIDEWHARF_AUTH0_DOMAIN=https://127.0.0.1:" +
         std::to_string(s.oauthPort()) +
         " TIDEWHARF_AUTH0_CLIENT_ID=any-id TIDEWHARF_AUTH0_AUDIENCE=any-audience SSL_CERT_FILE=" +
         platform::text::shellWord(absolute(o.settings.oauth->caFile)) + "\n  tidewharf auth login\n";
  }
  return h + "What it received: curl " + url + "/_standin/requests\nStop it with Ctrl-C.\n";
}

// Set on a serving thread when the service stops serving by itself.
std::atomic<bool> servingFailed = false;

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-reply is the server's write error, not its end.
  signal(SIGPIPE, SIG_IGN);
  // An interrupt or terminate signal ends the stand-in cleanly: blocked in
  // every thread (they inherit this mask), and taken by sigwait below. A
  // script's shell starts its background commands with SIGINT ignored, and
  // an ignored signal never reaches sigwait: the default action is put
  // back, which the block keeps from running.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // A closed terminal too, unless the stand-in was started to outlive it
  // (nohup).
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  io::FdWriter out(1, "/dev/stdout");
  io::FdWriter err(2, "/dev/stderr");
  auto complain = [&](const std::string& message) {
    try {
      err.write("tidewharf-standin: " + message + "\n");
    } catch (const std::exception&) {}
  };
  Options o;
  try {
    o = parse(std::vector<std::string>(argv + 1, argv + argc), out, err);
  } catch (const flags::FlagError& e) {
    return e.what() == kHelpRequested ? 0 : kUsageError;
  }
  try {
    // A ready file left by an earlier run must not look like this one's,
    // even when this one does not start.
    if (!o.readyFile.empty()) standin::removeIfThere(o.readyFile);
    if (!o.scenario.empty()) applyScenario(o);
  } catch (const standin::ScenarioError& e) {
    complain(e.what());
    return kUsageError;
  } catch (const std::exception& e) {
    complain(e.what());
    return 1;
  }
  try {
    standin::MadeFiles made(o.atEnd);
    standin::StandIn standIn(o.settings);
    if (o.settings.oauth) made.add(o.settings.oauth->caFile);
    standIn.start([] {
      servingFailed = true;
      ::kill(::getpid(), SIGTERM);
    });
    if (!o.readyFile.empty()) {
      standin::writeWhole(o.readyFile, readyEnvironment(standIn, o));
      made.add(o.readyFile);
    }
    if (standIn.oauthPort() != 0) out.write("oauth on https://127.0.0.1:" + std::to_string(standIn.oauthPort()) + "\n");
    out.write("listening on http://127.0.0.1:" + std::to_string(standIn.port()) + "\n");
    if (::isatty(2)) err.write(hint(standIn, o));
    int signal = 0;
    sigwait(&stops, &signal);
    standIn.stop();
    if (servingFailed) throw std::runtime_error("the service stopped serving");
    return 0;
  } catch (const std::exception& e) {
    complain(e.what());
    return 1;
  }
}
