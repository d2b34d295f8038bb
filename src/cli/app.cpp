#include "cli/app.hpp"

#include <malloc.h>

#include <cstdlib>

#include "cli/help.hpp"
#include "json/large_pages.hpp"
#include "mcp/relay.hpp"
#include "mcp/server.hpp"
#include "oauth/credentials.hpp"
#include "platform/text.hpp"
#include "version/version.hpp"

namespace cli {

namespace {

// The text of `tidewharf help`.
constexpr std::string_view kUsage =
    "TideWharf CLI and local MCP server\n"
    "\n"
    "Usage:\n"
    "  tidewharf version\n"
    "  tidewharf auth login\n"
    "  tidewharf auth status\n"
    "  tidewharf auth logout\n"
    "  tidewharf simulation explore\n"
    "  tidewharf simulation neural \"RESEARCH REQUEST\"\n"
    "  tidewharf simulation continue GUIDE_TOKEN --answer field=value\n"
    "  tidewharf simulation preview GUIDE_TOKEN\n"
    "  tidewharf simulation run APPROVAL_TOKEN --approve\n"
    "  tidewharf simulation status JOB_ID\n"
    "  tidewharf simulation result JOB_ID\n"
    "  tidewharf simulation quota\n"
    "  tidewharf mcp serve\n"
    "  tidewharf workflow capabilities\n"
    "  tidewharf workflow plan \"GOAL\" [--url URL] [--input path=value]\n"
    "  tidewharf workflow run \"GOAL\" [--url URL] [--wait] [--open]\n"
    "  tidewharf workflow status JOB_ID\n"
    "  tidewharf workflow result JOB_ID\n"
    "  tidewharf workflow recipes\n"
    "  tidewharf persona catalog-status\n"
    "  tidewharf persona dimensions [QUERY]\n"
    "  tidewharf persona sample --json request.json\n"
    "  tidewharf persona cohort-create --json request.json\n"
    "  tidewharf persona cohort-get COHORT_ID\n"
    "  tidewharf persona cohort-list\n"
    "  tidewharf persona session-create --json request.json\n"
    "  tidewharf persona session-turn SESSION_ID \"FOLLOW-UP QUESTION\"\n"
    "  tidewharf persona session-get SESSION_ID\n"
    "  tidewharf persona session-list\n"
    "  tidewharf persona session-complete SESSION_ID\n"
    "\n"
    "Environment:\n"
    "  TIDEWHARF_TOKEN       Optional Rails JWT or static token override\n"
    "  TIDEWHARF_BASE_URL    Modal unified app URL (optional)\n"
    "  TIDEWHARF_SUBDOMAIN   Tenant subdomain when using a Rails JWT\n"
    "  TIDEWHARF_DOMAIN      Tenant domain when using a Rails JWT\n"
    "  TIDEWHARF_AUTH0_DOMAIN, TIDEWHARF_AUTH0_CLIENT_ID, TIDEWHARF_AUTH0_AUDIENCE\n"
    "                        OAuth overrides for private/self-hosted deployments\n";

// Said at a terminal after an error of a secret store that cannot be
// reached: on a server, a container or a CI runner there is no desktop
// keyring to start, and the session file is the way on.
constexpr std::string_view kSessionFileHint =
    "hint: on a machine without a desktop keyring, keep the session in a file: "
    "TIDEWHARF_SESSION_FILE=~/.config/tidewharf/session.json tidewharf auth login\n";

// The one error whose text spans lines on purpose: it carries the usage text.
class UnknownCommand : public platform::Error {
 public:
  explicit UnknownCommand(std::string_view name)
      : Error("unknown command " + platform::text::quote(name) + "\n\n" + std::string(kUsage)) {}
};

// Help and version ignore write errors: there is nothing better to do with
// them and the exit status stays that of the command.
void writeIgnoringErrors(platform::io::Writer& w, std::string_view text) {
  try {
    w.write(text);
  } catch (const platform::Error&) {}
}

enum class Needs { Nothing, Client };
// `client` is null for commands that need none.
using Handler = void (*)(App& app, const platform::Context& ctx, api::Client* client, const Args& rest);
// Throws the flag listing's error when a subcommand's flags ask for help.
using FlagHelp = void (*)(const Args& rest, platform::io::Writer& errors);

struct Command {
  std::string_view name;
  Needs needs;
  Handler run;
  FlagHelp flagHelp = nullptr;
};

void help(App& app, const platform::Context&, api::Client*, const Args&) { writeIgnoringErrors(app.Stdout, kUsage); }

void version(App& app, const platform::Context&, api::Client*, const Args&) {
  writeIgnoringErrors(app.Stdout, std::string("tidewharf ") + version::Version + " (commit " + version::Commit +
                                      ", built " + version::Date + ")\n");
}

void auth(App& app, const platform::Context& ctx, api::Client*, const Args& rest) { app.auth(ctx, rest); }

// The allocator of a long MCP session. Buffers of a large message (a 4 MiB
// line, a 16 MiB reply and the result made from it) are mapped by
// themselves and given back whole when freed. By default glibc raises this
// threshold after the first large free, and later large buffers then come
// from the heap, where what they leave behind stays resident for the rest
// of the session. Setting it fixes the trim threshold too; the small
// buffers of every request (128 KiB and less) are kept for reuse instead of
// going back to the system each time.
void keepLargeBuffersApart() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

void mcp(App& app, const platform::Context& ctx, api::Client* client, const Args& rest) {
  if (rest.size() != 1 || rest[0] != "serve") throw platform::Error("usage: tidewharf mcp serve");
  if (app.Stdin == nullptr) throw platform::Error("read standard input: not available");
  keepLargeBuffersApart();
  if (!client->Config.MCPURL.empty()) {
    const auto remote = ::mcp::Remote::NewRemote(client->Config.MCPURL, *client);
    return ::mcp::Relay::New(remote, *app.Stdin, app.Stdout, app.trace()).Serve(ctx);
  }
  ::mcp::Server::New(*client, *app.Stdin, app.Stdout, app.trace()).Serve(ctx);
}

void workflow(App& app, const platform::Context& ctx, api::Client* client, const Args& rest) {
  app.workflow(ctx, *client, rest);
}

void persona(App& app, const platform::Context& ctx, api::Client* client, const Args& rest) {
  app.persona(ctx, *client, rest);
}

void simulation(App& app, const platform::Context& ctx, api::Client* client, const Args& rest) {
  app.simulation(ctx, *client, rest);
}

// Matched exactly, letter case included. Every name that is not here is
// an unknown command, reported after the client was built.
constexpr Command kCommands[] = {
    {"help", Needs::Nothing, help},
    {"--help", Needs::Nothing, help},
    {"-h", Needs::Nothing, help},
    {"version", Needs::Nothing, version},
    {"--version", Needs::Nothing, version},
    {"-v", Needs::Nothing, version},
    {"auth", Needs::Nothing, auth},
    {"mcp", Needs::Client, mcp},
    {"workflow", Needs::Client, workflow, workflowFlagHelp},
    {"persona", Needs::Client, persona, personaFlagHelp},
    {"simulation", Needs::Client, simulation, simulationFlagHelp},
};

const Command* findCommand(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

void App::Run(const platform::Context& ctx, const Args& args) {
  const std::string_view name = args.empty() ? std::string_view("help") : std::string_view(args[0]);
  const Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  const Command* cmd = findCommand(name);
  // Help needs no settings: it is answered before the client is built.
  if (cmd != nullptr) {
    const std::string_view help = groupHelp(name);
    if (!help.empty() && rest.size() == 1 && isHelpWord(rest[0])) return writeIgnoringErrors(Stdout, help);
    if (cmd->flagHelp != nullptr) cmd->flagHelp(rest, Stderr);
  }
  std::shared_ptr<api::Client> c;
  if (cmd == nullptr || cmd->needs == Needs::Client) c = client(ctx);
  if (cmd == nullptr) throw UnknownCommand(name);
  cmd->run(*this, ctx, c.get(), rest);
}

std::shared_ptr<api::Client> App::client(const platform::Context& ctx) {
  if (PresetClient) return PresetClient;
  config::Config cfg = config::FromLookupOptional(Getenv);
  if (!platform::text::isBlank(cfg.Token)) return api::Client::New(std::move(cfg), api::kExchangeLimit, trace());
  return signedInClient(ctx, std::move(cfg));
}

std::shared_ptr<platform::trace::Sink> App::trace() {
  if (!Trace) {
    const std::string setting = Getenv("TIDEWHARF_DEBUG");
    const std::optional<platform::trace::Level> level = platform::trace::parseLevel(setting);
    if (!level) {
      // A mistyped setting must not stop the command it was meant to explain.
      writeIgnoringErrors(Stderr, "warning: TIDEWHARF_DEBUG=" + platform::text::quote(setting) +
                                      " is not one of 0, 1 or api; nothing is traced\n");
    }
    Trace = level.value_or(platform::trace::Level::Off) == platform::trace::Level::Off
                ? nullptr
                : std::make_shared<platform::trace::Sink>(Stderr, *level, StderrTerminal);
  }
  return *Trace;
}

platform::process::Launcher App::launcher() {
  std::shared_ptr<platform::trace::Sink> sink = trace();
  if (!sink || !Launch) return Launch;
  return [sink, launch = Launch](const std::string& program, const std::vector<std::string>& args,
                                 platform::process::Wait wait) {
    std::string line = "start " + program;
    for (const std::string& a : args) {
      line += ' ';
      line += platform::text::shellWord(a);
    }
    const auto start = std::chrono::steady_clock::now();
    try {
      launch(program, args, wait);
    } catch (const std::exception& e) {
      sink->line(line + ": failed: " + platform::messageOf(e) + " (" + platform::trace::since(start) + ")");
      throw;
    }
    line += wait == platform::process::Wait::Yes ? ": exited with status 0" : ": started";
    sink->line(line + " (" + platform::trace::since(start) + ")");
  };
}

void App::printJSONCall(const platform::Context& ctx, api::Client& client, std::string_view method,
                        std::string_view path, const json::Value* body) {
  // The reply is checked, and its printing planned, while it arrives; a
  // large plan is kept on large pages.
  json::Reformatter printing(json::Reformatter::kStep, json::largePages());
  const api::UncheckedReply reply =
      client.UncheckedJSON(ctx, method, path, body, [&](std::string_view part) { printing.advance(part); });
  printReply(Stdout, reply, printing);
}

namespace {

// Writes `reply` by `printing`, indented, and a newline.
void writeIndented(platform::io::Writer& out, std::string_view reply, json::Reformatter& printing) {
  // Output is handed on in pieces so that a large reply is never held twice.
  printing.write(reply, json::Indent::TwoSpaces, [&](std::string_view piece) { out.write(piece); });
  out.write("\n");
}

}  // namespace

void writePretty(platform::io::Writer& out, std::string_view reply) {
  json::Reformatter printing;
  writeIndented(out, reply, printing);
}

void printReply(platform::io::Writer& out, const api::UncheckedReply& reply) {
  json::Reformatter printing;
  printReply(out, reply, printing);
}

void printReply(platform::io::Writer& out, const api::UncheckedReply& reply, json::Reformatter& printing) {
  // The body is checked once, by the reformatting that prints it.
  try {
    writeIndented(out, reply.body, printing);
  } catch (const json::ParseError&) {
    if (json::valid(reply.body)) throw;  // valid, but a number beyond double range
    throw api::nonJSONError(reply.contentType);
  }
}

std::string safeID(std::string_view id) {
  if (!isSafeID(id)) throw platform::Error("identifier is required and cannot contain /, ?, or #");
  return std::string(id);
}

int Main(const platform::Context& ctx, App& app, const Args& args) {
  try {
    app.Run(ctx, args);
    return 0;
  } catch (const UnknownCommand& e) {
    writeIgnoringErrors(app.Stderr, "error: " + e.message() + "\n");
  } catch (const oauth::StoreUnreachable& e) {
    writeIgnoringErrors(app.Stderr, "error: " + platform::text::terminalSafe(e.message()) + "\n");
    // A pipe gets the error line alone, as scripts expect it.
    if (app.StderrTerminal) writeIgnoringErrors(app.Stderr, kSessionFileHint);
  } catch (const std::exception& e) {
    // Messages carry text from servers and files; none of it may steer
    // the terminal or break the line.
    writeIgnoringErrors(app.Stderr, "error: " + platform::text::terminalSafe(platform::messageOf(e)) + "\n");
  }
  return 1;
}

int Main(const platform::Context& ctx, const Args& args, platform::io::Writer& out, platform::io::Writer& err) {
  platform::io::FdReader in(0, "/dev/stdin");
  const config::Lookup getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
  App app{
      .Stdout = out,
      .Stderr = err,
      .Getenv = getenv,
      .Stdin = &in,
      .Launch = [getenv](
                    const std::string& program, const std::vector<std::string>& args,
                    platform::process::Wait wait) { platform::process::start(program, args, getenv("PATH"), wait); },
  };
  // A terminal that cannot move the cursor back (TERM=dumb, as in editor
  // shells) is treated as a file: no status line to rewrite there.
  if (platform::terminal::isTerminal(2) && getenv("TERM") != "dumb")
    app.StderrTerminal = [] { return platform::terminal::columns(2); };
  return Main(ctx, app, args);
}

}  // namespace cli
