/*
 * Answers requests for help without needing a service client, either from fixed text or from a
 * flag set's own listing. The group texts are compile-time literals that groupHelp picks by name;
 * no code ties them to the commands or flags they describe, so a change there has to be made here
 * by hand. isHelpWord only recognises the words and leaves the printing to its caller.
 * answerFlagHelp makes a trial parse into a buffer: a help request is passed on to the error
 * stream and thrown, while a flag error is dropped so that the caller can carry on to the real
 * parse.
 */
#include "cli/help.hpp"

namespace cli {

namespace {

// Flag help texts are those of the flag listings (`tidewharf workflow run
// -h`), so that the two never tell different stories.
constexpr std::string_view kWorkflowHelp =
    "Usage: tidewharf workflow COMMAND [ARGUMENTS]\n"
    "\n"
    "Plan and run workflows: jobs that the service plans and runs from a goal.\n"
    "\n"
    "Commands:\n"
    "  capabilities                 list what the service can plan and run\n"
    "  recipes                      list the saved recipes\n"
    "  plan \"GOAL\" [FLAGS]          ask for a plan without running it\n"
    "  run \"GOAL\" [FLAGS]           start a job; with --wait or --open, wait for it\n"
    "  status JOB_ID                show a job's status\n"
    "  result JOB_ID                show a job's result\n"
    "  wait JOB_ID [--output FILE] [--open]\n"
    "                               wait for a job, print its result, save its\n"
    "                               artifact with --output or --open\n"
    "\n"
    "Flags of plan and run:\n"
    "  --goal TEXT                  outcome to complete\n"
    "  --url URL                    source URL shortcut\n"
    "  --input path=value           named dotted input path=value (repeatable)\n"
    "  --inputs FILE                JSON file containing named inputs\n"
    "  --question TEXT              evaluation question shortcut\n"
    "  --audience TEXT              evaluation audience shortcut\n"
    "  --panel-size N               persona panel size shortcut\n"
    "  --max-steps N                maximum workflow steps (default 6)\n"
    "  --reuse-recipe               reuse compatible saved recipes (default true)\n"
    "\n"
    "Flags of run only:\n"
    "  --max-duration SECONDS       maximum execution seconds (default 780)\n"
    "  --save-recipe                save successful workflow as a recipe\n"
    "                               (default true)\n"
    "  --wait                       poll until terminal and fetch the result\n"
    "  --open                       download and open the final artifact;\n"
    "                               implies --wait\n"
    "  --output FILE                artifact output path\n"
    "\n"
    "Flags of wait:\n"
    "  --output FILE                artifact output path\n"
    "  --open                       download and open the final artifact\n"
    "\n"
    "A switch is turned off as --name=false. At a terminal, a wait shows the\n"
    "job's id and status; Ctrl-C stops waiting and the job goes on.\n"
    "\n"
    "Examples:\n"
    "  tidewharf workflow run \"Summarise reviews\" --url https://example.com --wait\n"
    "  tidewharf workflow wait JOB_ID --output report.pdf\n"
    "  tidewharf workflow run -h\n";

// Descriptions start after 31 characters, as in the other command lists here. An entry too long
// for that, such as session-turn with its two arguments, puts its description on the next line at
// the same indent. Escaped quotes take two source characters but print as one, so count the
// printed text when aligning.
constexpr std::string_view kPersonaHelp =
    "Usage: tidewharf persona COMMAND [ARGUMENTS]\n"
    "\n"
    "Work with the persona catalogue, saved cohorts and persona sessions.\n"
    "\n"
    "Commands:\n"
    "  catalog-status               show whether the persona catalogue is available\n"
    "  dimensions [QUERY]           list the dimensions personas are selected by\n"
    "  sample --json FILE           preview a panel sampled by the request's filters\n"
    "  cohort-create --json FILE    save a cohort\n"
    "  cohort-get COHORT_ID         show a saved cohort\n"
    "  cohort-list                  list the saved cohorts\n"
    "  session-create --json FILE   start a persona session\n"
    "  session-turn SESSION_ID \"FOLLOW-UP QUESTION\"\n"
    "                               ask the session's personas a question\n"
    "  session-get SESSION_ID       show a session with its turns\n"
    "  session-list                 list the sessions\n"
    "  session-complete SESSION_ID  mark a session complete\n"
    "\n"
    "Flags of sample, cohort-create and session-create:\n"
    "  --json FILE                  request JSON path, or - for stdin\n"
    "\n"
    "Examples:\n"
    "  tidewharf persona dimensions \"age group\"\n"
    "  tidewharf persona sample --json request.json\n"
    "  tidewharf persona session-turn SESSION_ID \"What would make you switch?\"\n";

// The commands stand in the order in which their tokens are handed on: a guide token goes to
// continue and preview, an approval token to run, a job id to status and result. The run entry
// fills 30 characters and leaves a single space before its description, so a longer argument name
// there would need a second line.
constexpr std::string_view kSimulationHelp =
    "Usage: tidewharf simulation COMMAND [ARGUMENTS]\n"
    "\n"
    "Run simulations through the service's remote MCP endpoint, which\n"
    "TIDEWHARF_MCP_URL names. Nothing is kept between the steps: pass back the\n"
    "guide token, approval token and job id that the service hands out.\n"
    "\n"
    "Commands:\n"
    "  explore                      show what can be simulated\n"
    "  neural \"RESEARCH REQUEST\"    start a neural research request\n"
    "  continue GUIDE_TOKEN --answer field=value\n"
    "                               answer the guide's questions\n"
    "  preview GUIDE_TOKEN          preview the simulation and its cost\n"
    "  run APPROVAL_TOKEN --approve run the previewed simulation\n"
    "  status JOB_ID                show a simulation job's state\n"
    "  result JOB_ID                show a simulation job's result\n"
    "  quota                        show the remaining neural response quota\n"
    "\n"
    "Flags of continue:\n"
    "  --answer field=value         typed answer; JSON arrays/objects are accepted\n"
    "                               as values (repeatable)\n"
    "\n"
    "Examples:\n"
    "  tidewharf simulation neural \"How would teens react to a price rise?\"\n"
    "  tidewharf simulation continue GUIDE_TOKEN --answer budget=500\n"
    "  tidewharf simulation run APPROVAL_TOKEN --approve\n";

// The tool count is plain text, not computed from a table, so adding or removing a tool means
// editing the number too. The host entry is JSON inside a C++ literal: each inner quote needs its
// backslash, and the printed line has to stay valid JSON to be pasted.
constexpr std::string_view kMCPHelp =
    "Usage: tidewharf mcp serve\n"
    "\n"
    "Serve the Model Context Protocol on standard input and output, one JSON-RPC\n"
    "message per line, to an AI assistant that starts this program. Without\n"
    "TIDEWHARF_MCP_URL the service's workflow and persona operations are\n"
    "offered as 17 tools; with it, every request is relayed to that endpoint.\n"
    "\n"
    "Commands:\n"
    "  serve                        serve MCP until standard input ends\n"
    "\n"
    "An assistant host starts it from an entry such as:\n"
    "  {\"mcpServers\":{\"tidewharf\":{\"command\":\"tidewharf\",\"args\":[\"mcp\",\"serve\"]}}}\n";

// The usage line has no ARGUMENTS because App::auth accepts exactly one word. In the examples the
// export comes before the second login, since login stores the session in the place the settings
// name at that time.
constexpr std::string_view kAuthHelp =
    "Usage: tidewharf auth COMMAND\n"
    "\n"
    "Sign in to the service. Every command uses the session when TIDEWHARF_TOKEN\n"
    "is not set.\n"
    "\n"
    "Commands:\n"
    "  login                        sign in in a browser and store the session\n"
    "  status                       show the stored session as JSON\n"
    "  logout                       remove the stored session\n"
    "\n"
    "The session is kept in the desktop's secret store (the Secret Service:\n"
    "gnome-keyring, KeePassXC), or, when TIDEWHARF_SESSION_FILE names a file, in\n"
    "that file, unencrypted. Choose the file on a machine without a desktop\n"
    "keyring: a server reached over SSH, a CI runner, a container.\n"
    "\n"
    "Examples:\n"
    "  tidewharf auth login\n"
    "  tidewharf auth status\n"
    "  export TIDEWHARF_SESSION_FILE=~/.config/tidewharf/session.json\n"
    "  tidewharf auth login\n";

}  // namespace

// The views point at literals with static storage, so the result stays valid for the whole run and
// may be kept without copying. The match is exact and case-sensitive: "Auth" finds nothing.
std::string_view groupHelp(std::string_view group) {
  if (group == "workflow") return kWorkflowHelp;
  if (group == "persona") return kPersonaHelp;
  if (group == "simulation") return kSimulationHelp;
  if (group == "mcp") return kMCPHelp;
  if (group == "auth") return kAuthHelp;
  // Every group text is non-empty, so an empty result can only mean an unknown group.
  return "";
}

// Compares the whole word, so "help" without a dash and "--help=true" are both refused here.
bool isHelpWord(std::string_view word) { return word == "--help" || word == "-h" || word == "-help"; }

void answerFlagHelp(const std::string& name, const Args& args, platform::io::Writer& errors,
                    const std::function<void(platform::flags::FlagSet&)>& define) {
  // Collects what the flag set writes, so nothing reaches `errors` until the outcome is known. On
  // a flag error the buffer is discarded; otherwise the user could see the same message again when
  // the command parses for itself. Declared before `fs`, it also outlives the set that is given
  // it.
  platform::io::StringWriter listing;
  platform::flags::FlagSet fs(name, listing);
  // Has to come before the parse, which can only recognise and list flags that are already
  // defined.
  define(fs);
  try {
    fs.parse(args);
  } catch (const platform::flags::HelpRequested&) {
    // Written as the flag parser writes it: a broken stream does not hide
    // the error.
    try {
      errors.write(listing.str());
    } catch (const platform::Error&) {}
    // The inner handler has ended by now, so the bare throw raises HelpRequested again, not the
    // write's error.
    throw;
  } catch (const platform::flags::FlagError&) {
    // Reported by the command itself, in its turn.
  }
}

}  // namespace cli
