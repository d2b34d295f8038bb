#include "cli/app.hpp"

#include <cstdlib>

#include "platform/text.hpp"
#include "version/version.hpp"

namespace cli {

namespace json = platform::json;

const std::string_view kUsage =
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

namespace {

// Help and version ignore write errors: there is nothing better to do with
// them and the exit status stays that of the command.
void writeIgnoringErrors(platform::io::Writer& w, std::string_view text) {
  try {
    w.write(text);
  } catch (const platform::Error&) {}
}

}  // namespace

void App::Run(const platform::Context& ctx, const Args& args) {
  const std::string_view cmd = args.empty() ? std::string_view("help") : std::string_view(args[0]);
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    writeIgnoringErrors(Stdout, kUsage);
    return;
  }
  if (cmd == "version" || cmd == "--version" || cmd == "-v") {
    writeIgnoringErrors(Stdout, std::string("tidewharf ") + version::Version + " (commit " + version::Commit +
                                    ", built " + version::Date + ")\n");
    return;
  }
  const Args rest(args.begin() + 1, args.end());
  if (cmd == "auth") throw platform::Error("auth commands are not available in this build");

  std::shared_ptr<api::Client> c = client(ctx);
  if (cmd == "mcp") {
    if (args.size() != 2 || args[1] != "serve") throw platform::Error("usage: tidewharf mcp serve");
    throw platform::Error("mcp serve is not available in this build");
  }
  if (cmd == "workflow") return workflow(ctx, *c, rest);
  if (cmd == "persona") return persona(ctx, *c, rest);
  throw platform::Error("unknown command " + platform::text::quote(cmd) + "\n\n" + std::string(kUsage));
}

std::shared_ptr<api::Client> App::client(const platform::Context&) {
  if (PresetClient) return PresetClient;
  config::Config cfg = config::FromLookupOptional(Getenv);
  if (!platform::text::isBlank(cfg.Token)) return api::Client::New(std::move(cfg));
  throw platform::Error("not signed in; run tidewharf auth login");
}

void App::printJSONCall(const platform::Context& ctx, api::Client& client, std::string_view method,
                        std::string_view path, const json::Value* body) {
  std::string reply = client.JSON(ctx, method, path, body);
  writePretty(Stdout, reply);
}

void writePretty(platform::io::Writer& out, std::string_view reply) {
  // Output is handed on in pieces so that a large reply is never held twice.
  json::reformat(reply, json::Indent::TwoSpaces, [&](std::string_view piece) { out.write(piece); });
  out.write("\n");
}

bool isSafeID(std::string_view id) { return !id.empty() && id.find_first_of("/?#") == std::string_view::npos; }

std::string safeID(std::string_view id) {
  if (!isSafeID(id)) throw platform::Error("identifier is required and cannot contain /, ?, or #");
  return std::string(id);
}

int Main(const platform::Context& ctx, const Args& args, platform::io::Writer& out, platform::io::Writer& err) {
  platform::io::FdReader stdinReader(0, "/dev/stdin");
  App app{out, err,
          [](std::string_view name) {
            const char* v = std::getenv(std::string(name).c_str());
            return std::string(v ? v : "");
          },
          nullptr};
  app.Stdin = &stdinReader;
  try {
    app.Run(ctx, args);
    return 0;
  } catch (const std::exception& e) {
    writeIgnoringErrors(err, std::string("error: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace cli
