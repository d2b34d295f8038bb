#pragma once
// Help that needs no settings, decided before the service client is built:
// a command group's own help text, and the flag listing of a subcommand
// that takes flags.

#include <functional>
#include <string>
#include <string_view>

#include "cli/app.hpp"
#include "platform/flags.hpp"
#include "platform/io.hpp"

namespace cli {

// The help text of a command group (auth, mcp, persona, simulation,
// workflow): its subcommands, their arguments and flags, and examples.
// "" for any other word.
std::string_view groupHelp(std::string_view group);

// The words that ask a group for its help when they follow it alone:
// --help, -h and -help.
bool isHelpWord(std::string_view word);

// Parses `args` with the flag set `name` that `define` fills. When the set
// answers with its listing (-h, -help, --help, ...), the listing goes to
// `errors` and HelpRequested is thrown, as the command itself would do.
// Anything else (success, or another parse error) writes nothing and
// returns: the command parses again in its turn, after the client.
void answerFlagHelp(const std::string& name, const Args& args, platform::io::Writer& errors,
                    const std::function<void(platform::flags::FlagSet&)>& define);

// answerFlagHelp for the subcommands of each group that take flags; `args`
// are the words after the group's name (in the group's own file).
void workflowFlagHelp(const Args& args, platform::io::Writer& errors);
void personaFlagHelp(const Args& args, platform::io::Writer& errors);
void simulationFlagHelp(const Args& args, platform::io::Writer& errors);

}  // namespace cli
