// tidewharf-standin: the command line of the local stand-in (stand_in.hpp).
// Its flags follow the program's own flag rules (platform/flags.hpp); a flag
// error is the flag set's message and listing on standard error and exit
// status 2, a stand-in that cannot start one "tidewharf-standin: ..." line
// and exit status 1.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/flags.hpp"
#include "platform/io.hpp"
#include "platform/text.hpp"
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
    whose certificate authority it makes at start and writes to that file.
It prints "oauth on https://127.0.0.1:PORT" (with --oauth-ca), then
"listening on http://127.0.0.1:PORT" once it takes connections, and serves
until it is stopped (Ctrl-C).

Point tidewharf at it with
  TIDEWHARF_BASE_URL=http://127.0.0.1:PORT TIDEWHARF_TOKEN=any-token
  TIDEWHARF_MCP_URL=http://127.0.0.1:PORT/mcp
or, to sign in instead of using a token,
  TIDEWHARF_AUTH0_DOMAIN=https://127.0.0.1:OAUTH_PORT SSL_CERT_FILE=FILE
  TIDEWHARF_AUTH0_CLIENT_ID=any-id TIDEWHARF_AUTH0_AUDIENCE=any-audience
Signing in replaces the session in your secret store: sign in inside a
private keyring (scripts/private-keyring.sh in the source tree) to keep yours.

It is a stand-in: the answers are canned, identifiers count up from 1
(job-1, cohort-1, session-1, guide-1, ...), any bearer token is accepted, a
sign-in approves itself, and nothing is kept once it stops.

)";

// "Flags:" and the flag set's entries, for --help.
std::string flagListing(const flags::FlagSet& set) {
  const std::string usage = set.usage();
  return "Flags:\n" + usage.substr(usage.find('\n') + 1);
}

// The settings from the arguments. Throws flags::FlagError after writing the
// complaint and the listing to `err`; -h and --help write the help to `out`
// and throw FlagError("flag: help requested").
standin::StandIn::Settings parse(const std::vector<std::string>& args, io::Writer& out, io::Writer& err) {
  const standin::OAuthServer::Settings defaults;
  io::StringWriter complaints;
  flags::FlagSet set("tidewharf-standin", complaints);
  std::int64_t& port = set.integer("port", 0, "port of the service API and the MCP endpoint (0: any free port)");
  std::string& caFile =
      set.text("oauth-ca", "", "start the authorization server; write its certificate authority (PEM) to this file");
  std::int64_t& oauthPort = set.integer("oauth-port", 0, "port of the authorization server (0: any free port)");
  std::int64_t& pending = set.integer("oauth-pending", defaults.pendingPolls,
                                      "token polls answered authorization_pending before a sign-in is approved");
  std::int64_t& lifetime =
      set.integer("oauth-lifetime", defaults.tokenLifetime, "lifetime of an access token, in seconds");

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
  standin::StandIn::Settings settings;
  settings.port = inRange("port", port, 65535);
  const int oPort = inRange("oauth-port", oauthPort, 65535);
  const int oPending = inRange("oauth-pending", pending, kMaxInt);
  const int oLifetime = inRange("oauth-lifetime", lifetime, kMaxInt);
  if (caFile.empty()) {
    // Only a value other than the default can be told apart from no flag.
    if (oauthPort != defaults.port || pending != defaults.pendingPolls || lifetime != defaults.tokenLifetime)
      refuse("-oauth-port, -oauth-pending and -oauth-lifetime need -oauth-ca");
  } else {
    settings.oauth = standin::OAuthServer::Settings{caFile, oPort, oPending, oLifetime};
  }
  return settings;
}

// `s` as one word for a POSIX shell.
std::string shellWord(const std::string& s) {
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789_./:@%+=,-") == std::string::npos;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// For a person at a terminal: how to point the program at the stand-in.
std::string hint(const standin::StandIn& s, const standin::StandIn::Settings& settings) {
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port());
  std::string h = "\nIn another shell:\n  export TIDEWHARF_BASE_URL=" + url + " TIDEWHARF_MCP_URL=" + url +
                  "/mcp TIDEWHARF_TOKEN=any-token\n  tidewharf workflow capabilities\n";
  if (settings.oauth) {
    const std::string& caFile = settings.oauth->caFile;
    std::error_code ec;
    const std::filesystem::path ca = std::filesystem::absolute(caFile, ec);
    h += "To sign in instead (inside scripts/private-keyring.sh bash, so that your own session stays):\n"
         "  unset TIDEWHARF_TOKEN\n  export TIDEWHARF_AUTH0_DOMAIN=https://127.0.0.1:" +
         std::to_string(s.oauthPort()) +
         " TIDEWHARF_AUTH0_CLIENT_ID=any-id TIDEWHARF_AUTH0_AUDIENCE=any-audience SSL_CERT_FILE=" +
         shellWord(ec ? caFile : ca.string()) + "\n  tidewharf auth login\n";
  }
  return h + "Stop it with Ctrl-C.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-reply is the server's write error, not its end.
  signal(SIGPIPE, SIG_IGN);
  io::FdWriter out(1, "/dev/stdout");
  io::FdWriter err(2, "/dev/stderr");
  try {
    standin::StandIn::Settings settings;
    try {
      settings = parse(std::vector<std::string>(argv + 1, argv + argc), out, err);
    } catch (const flags::FlagError& e) {
      return e.what() == kHelpRequested ? 0 : kUsageError;
    }
    standin::StandIn standIn(settings);
    if (standIn.oauthPort() != 0) out.write("oauth on https://127.0.0.1:" + std::to_string(standIn.oauthPort()) + "\n");
    out.write("listening on http://127.0.0.1:" + std::to_string(standIn.port()) + "\n");
    if (::isatty(2)) err.write(hint(standIn, settings));
    return standIn.serve() ? 0 : 1;
  } catch (const std::exception& e) {
    try {
      err.write(std::string("tidewharf-standin: ") + e.what() + "\n");
    } catch (const std::exception&) {}
    return 1;
  }
}
