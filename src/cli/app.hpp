#pragma once
// The command-line application: one App per run, dispatching on the first
// argument. Every command family is an operation of App, in a file of its
// own; the table of commands is in app.cpp.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "config/config.hpp"
#include "platform/context.hpp"
#include "platform/io.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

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

  // Dispatches one command; throws the command's first error.
  void Run(const platform::Context& ctx, const Args& args);

  // The run's service client: PresetClient, a static token from the
  // environment, or the signed-in session.
  std::shared_ptr<api::Client> client(const platform::Context& ctx);

  // One JSON call whose reply is printed indented on Stdout; nothing is
  // printed when it fails.
  void printJSONCall(const platform::Context& ctx, api::Client& client, std::string_view method, std::string_view path,
                     const platform::json::Value* body = nullptr);

  // Command families; `args` are the words after the command's name.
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

// True when `id` may go into a request path: not empty, none of / ? #.
bool isSafeID(std::string_view id);

// `id` unchanged when it is not empty and holds none of / ? #; otherwise
// Error("identifier is required and cannot contain /, ?, or #").
std::string safeID(std::string_view id);

}  // namespace cli
