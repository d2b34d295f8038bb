#pragma once
// The command-line application: one App per run, dispatching on the first
// argument. Every command family is an operation of App, in a file of its
// own; the table of commands is in app.cpp.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/identifier.hpp"
#include "config/config.hpp"
#include "json/json.hpp"
#include "platform/context.hpp"
#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "platform/trace.hpp"
#include "platform/user_runtime.hpp"

namespace oauth {
class Store;
struct Manager;
}  // namespace oauth

namespace cli {

using Args = std::vector<std::string>;

// Everything a run touches of the world. Built with designated
// initialisers: by Main over the process's streams and environment, by
// tests over strings, a scripted environment and a recording launcher.
struct App {
  platform::io::Writer& Stdout;
  platform::io::Writer& Stderr;
  config::Lookup Getenv;
  std::shared_ptr<api::Client> PresetClient{};  // when set, client() returns it
  std::chrono::nanoseconds PollInterval = std::chrono::seconds(3);
  // Where `--json -` and `mcp serve` read: the process's standard input.
  platform::io::Reader* Stdin = nullptr;
  // Starts the artifact opener (and the browser at sign-in).
  platform::process::Launcher Launch{};
  // Where the signed-in session is kept; null: the store the settings
  // choose (the file of TIDEWHARF_SESSION_FILE, else the desktop's secret
  // store).
  std::shared_ptr<oauth::Store> Store{};
  // Set when standard error is a terminal (its width, asked anew each
  // time): waits then show a status line and name the job there. Empty for
  // a pipe or a file, which get exactly the command's own output.
  platform::terminal::Columns StderrTerminal{};
  // Where the login manager makes each user's run-time directory (the
  // session bus and the renewal lock are looked for in this user's when
  // XDG_RUNTIME_DIR does not say); "": nowhere.
  std::string RuntimeRoot = std::string(platform::user_runtime::kRoot);
  // Where the calls to the outside world are traced: unset until trace()
  // first reads TIDEWHARF_DEBUG; a null sink when nothing is traced.
  std::optional<std::shared_ptr<platform::trace::Sink>> Trace{};

  // Dispatches one command; throws the command's first error.
  void Run(const platform::Context& ctx, const Args& args);

  // The run's service client: PresetClient, a static token from the
  // environment, or the signed-in session.
  std::shared_ptr<api::Client> client(const platform::Context& ctx);

  // The sign-in manager of this run: settings from Getenv, with App's
  // session store, launcher and trace (auth.cpp).
  oauth::Manager signIn();

  // The run's trace, null when there is none. The first call decides it
  // from TIDEWHARF_DEBUG (unless Trace is set already): an unknown value
  // gets one warning on Stderr naming the known ones, and no trace. Only
  // commands that reach outside ask, so help and version read nothing.
  std::shared_ptr<platform::trace::Sink> trace();

  // Launch, with every program it starts told to the trace when there is one.
  platform::process::Launcher launcher();

  // The client of a run without a static token: its token source gives
  // the signed-in session's access token before every request, renewing it
  // when it nears expiry. Fails, before any request, when there is no
  // usable session (auth.cpp).
  std::shared_ptr<api::Client> signedInClient(const platform::Context& ctx, config::Config cfg);

  // One JSON call whose reply is printed indented on Stdout; nothing is
  // printed when it fails.
  void printJSONCall(const platform::Context& ctx, api::Client& client, std::string_view method, std::string_view path,
                     const json::Value* body = nullptr);

  // Command families; `args` are the words after the command's name.
  void auth(const platform::Context& ctx, const Args& args);                           // auth.cpp
  void workflow(const platform::Context& ctx, api::Client& client, const Args& args);  // workflow.cpp
  void persona(const platform::Context& ctx, api::Client& client, const Args& args);   // persona.cpp
  // Calls one tool of the remote MCP endpoint (Config.MCPURL).
  void simulation(const platform::Context& ctx, api::Client& client, const Args& args);  // simulation.cpp
};

// Runs one command of `app`; the exit status: 0, or 1 after writing
// "error: MSG" on app.Stderr.
int Main(const platform::Context& ctx, App& app, const Args& args);

// Main over the process: `out`, `err`, standard input, the environment and
// the executable search path.
int Main(const platform::Context& ctx, const Args& args, platform::io::Writer& out, platform::io::Writer& err);

// Writes a reply (valid JSON) indented by two spaces, object keys sorted,
// with one newline at the end. A parse error is thrown before anything is
// written.
void writePretty(platform::io::Writer& out, std::string_view reply);

// Writes a reply as writePretty does, checking it on the way: a body that
// is not JSON is api::nonJSONError, one with a number beyond double range
// the parse error, and either way nothing is written.
void printReply(platform::io::Writer& out, const api::UncheckedReply& reply);
// The same by `printing`, which has been given the body as it arrived.
void printReply(platform::io::Writer& out, const api::UncheckedReply& reply, json::Reformatter& printing);

// True when `id` may go into a request path: not empty, none of / ? #
// (the command line's rule, beside the MCP tools' in api/identifier.hpp).
using api::isSafeID;

// `id` unchanged when it is not empty and holds none of / ? #; otherwise
// Error("identifier is required and cannot contain /, ?, or #").
std::string safeID(std::string_view id);

}  // namespace cli
