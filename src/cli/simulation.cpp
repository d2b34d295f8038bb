// simulation: each subcommand calls one tool of the remote MCP endpoint and
// prints its result. The service's guided flow (explore, neural, continue,
// preview, run, status, result) hands out the guide token, approval token
// and job identifier that the user passes back; nothing is kept here.

#include <algorithm>
#include <string>
#include <string_view>

#include "cli/app.hpp"
#include "cli/help.hpp"
#include "cli/inputs.hpp"
#include "mcp/call.hpp"
#include "platform/flags.hpp"
#include "platform/text.hpp"

namespace cli {

namespace {

// How a subcommand turns its arguments into the tool's arguments.
enum class Shape {
  None,    // no arguments allowed
  Words,   // the words of a request, joined by blanks
  Answer,  // a guide token and --answer options
  Token,   // exactly one token or identifier, under `key`
  Run,     // an approval token followed by --approve
};

struct Subcommand {
  std::string_view name;
  Shape shape;
  std::string_view tool;
  std::string_view key;  // for Token
};

constexpr Subcommand kSubcommands[] = {
    {"explore", Shape::None, "tidewharf_simulation_explore", ""},
    {"quota", Shape::None, "tidewharf_get_neural_response_quota", ""},
    {"neural", Shape::Words, "tidewharf_start_neural_response", ""},
    {"continue", Shape::Answer, "tidewharf_continue_simulation", ""},
    {"preview", Shape::Token, "tidewharf_preview_simulation", "guide_token"},
    {"run", Shape::Run, "tidewharf_run_simulation", ""},
    {"status", Shape::Token, "tidewharf_check_simulation_state", "job_id"},
    {"result", Shape::Token, "tidewharf_get_simulation_result", "job_id"},
};

const std::vector<std::string>& defineAnswerFlag(platform::flags::FlagSet& fs) {
  return fs.list("answer", "typed answer; JSON arrays/objects are accepted as values");
}

// The arguments of `continue`: the guide token, taken as it is even when it
// begins with a dash, then one or more --answer field=value options.
json::Object answerArguments(const Args& rest, platform::io::Writer& errors) {
  if (rest.empty()) throw platform::Error("usage: tidewharf simulation continue GUIDE_TOKEN --answer field=value");
  platform::flags::FlagSet fs("simulation continue", errors);
  const std::vector<std::string>& answers = defineAnswerFlag(fs);
  fs.parse(Args(rest.begin() + 1, rest.end()));
  if (answers.empty() || !fs.args().empty()) throw platform::Error("supply at least one --answer field=value");
  json::Object object;
  for (const std::string& answer : answers) setInput(object, answer);
  return {{"guide_token", rest[0]}, {"answers", std::move(object)}};
}

// The tool's arguments, or the error for arguments that do not fit; nothing
// has been sent when this throws.
json::Object toolArguments(const Subcommand& sub, const Args& rest, platform::io::Writer& errors) {
  switch (sub.shape) {
    case Shape::None:
      if (!rest.empty()) throw platform::Error("this command takes no arguments");
      return {};

    case Shape::Words: {
      if (rest.empty()) throw platform::Error("usage: tidewharf simulation neural \"RESEARCH REQUEST\"");
      std::string request = rest[0];
      for (std::size_t i = 1; i < rest.size(); ++i) request += " " + rest[i];
      return {{"request", std::move(request)}};
    }

    case Shape::Answer: return answerArguments(rest, errors);

    case Shape::Token:
      if (rest.size() != 1)
        throw platform::Error("usage: tidewharf simulation " + std::string(sub.name) + " TOKEN_OR_JOB_ID");
      return {{std::string(sub.key), rest[0]}};

    case Shape::Run:
      // The approval word comes after the token: nothing that costs
      // credits is started without it.
      if (rest.size() != 2 || rest[1] != "--approve") {
        throw platform::Error(
            "review the zero-credit daily-run allowance or paid credit estimate, then use: tidewharf simulation "
            "run APPROVAL_TOKEN --approve");
      }
      return {{"approval_token", rest[0]}, {"approved", true}};
  }
  return {};
}

}  // namespace

void simulationFlagHelp(const Args& args, platform::io::Writer& errors) {
  // `continue GUIDE_TOKEN FLAGS...`: the token is taken as typed, so a
  // help word right after continue is the token, not a request for help.
  if (args.size() >= 2 && args[0] == "continue")
    answerFlagHelp("simulation continue", Args(args.begin() + 2, args.end()), errors,
                   [](auto& fs) { defineAnswerFlag(fs); });
}

void App::simulation(const platform::Context& ctx, api::Client& client, const Args& args) {
  if (args.empty())
    throw platform::Error(
        "simulation command required: explore, neural, continue, preview, run, status, result, quota");
  if (client.Config.MCPURL.empty())
    throw platform::Error("set TIDEWHARF_MCP_URL to your authenticated Simulation Research connector URL");
  const auto* sub = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                 [&](const Subcommand& s) { return s.name == args[0]; });
  if (sub == std::end(kSubcommands))
    throw platform::Error("unknown simulation command " + platform::text::quote(args[0]));

  const json::Object arguments = toolArguments(*sub, Args(args.begin() + 1, args.end()), Stderr);
  const std::string result =
      ::mcp::Call(ctx, ::mcp::Remote::NewRemote(client.Config.MCPURL, client), sub->tool, arguments);
  writePretty(Stdout, result);
}

}  // namespace cli
