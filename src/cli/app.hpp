#pragma once
// The command-line application: one App per run, dispatching on the first
// argument. Every command family is an operation of App.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "config/config.hpp"
#include "platform/context.hpp"
#include "platform/io.hpp"
#include "platform/json.hpp"

namespace cli {

using Args = std::vector<std::string>;

struct App {
  platform::io::Writer& Stdout;
  platform::io::Writer& Stderr;
  config::Lookup Getenv;
  std::shared_ptr<api::Client> PresetClient;  // when set, client() returns it
  std::chrono::nanoseconds PollInterval = std::chrono::seconds(3);
  // Where `--json -` reads from: the process's standard input in a real run.
  platform::io::Reader* Stdin = nullptr;

  // Dispatches one command; throws the command's first error.
  void Run(const platform::Context& ctx, const Args& args);

  // The run's service client: PresetClient, a static token from the
  // environment, or the signed-in session.
  std::shared_ptr<api::Client> client(const platform::Context& ctx);

  // One JSON call whose reply is printed indented on Stdout.
  void printJSONCall(const platform::Context& ctx, api::Client& client, std::string_view method, std::string_view path,
                     const platform::json::Value* body = nullptr);

  // Command families.
  void workflow(const platform::Context& ctx, api::Client& client, const Args& args);
  void submitWorkflow(const platform::Context& ctx, api::Client& client, std::string_view subcommand, const Args& args);
  std::string waitForJob(const platform::Context& ctx, api::Client& client, const std::string& jobID);
  void retrieveArtifact(const platform::Context& ctx, api::Client& client, const std::string& jobID,
                        std::string_view result, const std::string& outputPath, bool open);
  void persona(const platform::Context& ctx, api::Client& client, const Args& args);
};

// Runs one command over the process's streams and environment; the exit
// status: 0, or 1 after printing "error: MSG" on `err`.
int Main(const platform::Context& ctx, const Args& args, platform::io::Writer& out, platform::io::Writer& err);

// The usage text of `tidewharf help`.
extern const std::string_view kUsage;

// Writes a reply (valid JSON) indented by two spaces, object keys sorted,
// with one newline at the end. A parse error is thrown before anything is
// written.
void writePretty(platform::io::Writer& out, std::string_view reply);

// The artifact path in a job result, searched depth first; "" when none.
std::string findArtifact(const platform::json::Value& result);

// True when `id` may go into a request path: not empty, none of / ? #.
bool isSafeID(std::string_view id);

// `id` unchanged when it is not empty and holds none of / ? #; otherwise
// Error("identifier is required and cannot contain /, ?, or #").
std::string safeID(std::string_view id);

}  // namespace cli
