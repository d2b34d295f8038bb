#pragma once
// The plan and run requests as the command line gives them, apart from
// sending them: the flag set, the goal and the inputs tree.

#include <string>
#include <string_view>

#include "cli/app.hpp"
#include "json/json.hpp"
#include "platform/context.hpp"
#include "platform/io.hpp"

namespace cli {

struct Submission {
  std::string path;   // "/workflow/plan" or "/workflow/run"
  json::Value body;   // the request object
  bool wait = false;  // --wait, or --open (run only)
  bool open = false;
  std::string output;  // --output
};

// Parses the words after `workflow plan` or `workflow run` (`subcommand`).
// The goal is the first word when it does not begin with "-", else --goal.
// Flag errors are written to `errors` with the listing, then thrown;
// an --inputs file is read through `ctx`.
Submission parseSubmission(const platform::Context& ctx, std::string_view subcommand, Args args,
                           platform::io::Writer& errors);

}  // namespace cli
