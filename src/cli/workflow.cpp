// workflow: capabilities, recipes, status, result, plan, run and wait.

#include "cli/workflow.hpp"

#include "cli/help.hpp"
#include "cli/inputs.hpp"
#include "cli/job.hpp"
#include "platform/flags.hpp"
#include "platform/terminal.hpp"
#include "platform/text.hpp"

namespace cli {

namespace {

// The flags of plan and run, as parseSubmission reads them.
struct SubmissionFlags {
  std::string& goal;
  std::string& inputsFile;
  std::string& url;
  std::string& question;
  std::string& audience;
  std::int64_t& panelSize;
  bool& reuseRecipe;
  bool& saveRecipe;
  std::int64_t& maxSteps;
  std::int64_t& maxDuration;
  bool& wait;
  bool& open;
  std::string& output;
  std::vector<std::string>& inputValues;
};

SubmissionFlags defineSubmissionFlags(platform::flags::FlagSet& fs) {
  return {
      .goal = fs.text("goal", "", "outcome to complete"),
      .inputsFile = fs.text("inputs", "", "JSON file containing named inputs"),
      .url = fs.text("url", "", "source URL shortcut"),
      .question = fs.text("question", "", "evaluation question shortcut"),
      .audience = fs.text("audience", "", "evaluation audience shortcut"),
      .panelSize = fs.integer("panel-size", 0, "persona panel size shortcut"),
      .reuseRecipe = fs.boolean("reuse-recipe", true, "reuse compatible saved recipes"),
      .saveRecipe = fs.boolean("save-recipe", true, "save successful workflow as a recipe"),
      .maxSteps = fs.integer("max-steps", 6, "maximum workflow steps"),
      .maxDuration = fs.integer("max-duration", 780, "maximum execution seconds"),
      .wait = fs.boolean("wait", false, "poll until terminal and fetch the result"),
      .open = fs.boolean("open", false, "download and open the final artifact; implies --wait"),
      .output = fs.text("output", "", "artifact output path"),
      .inputValues = fs.list("input", "named dotted input path=value (repeatable)"),
  };
}

struct WaitFlags {
  std::string& output;
  bool& open;
};

WaitFlags defineWaitFlags(platform::flags::FlagSet& fs) {
  return {
      .output = fs.text("output", "", "artifact output path"),
      .open = fs.boolean("open", false, "download and open the final artifact"),
  };
}

// The words of plan, run and wait before their flags: the goal or the job
// id, taken when the first word does not begin with "-" (an empty word is
// taken too).
bool leadingPositional(const Args& args) { return !args.empty() && (args[0].empty() || args[0][0] != '-'); }

JobRequest parseWait(Args args, platform::io::Writer& errors) {
  JobRequest job;
  const bool idFirst = leadingPositional(args);
  if (idFirst) {
    job.jobID = args[0];
    args.erase(args.begin());
  }
  platform::flags::FlagSet fs("workflow wait", errors);
  const WaitFlags flags = defineWaitFlags(fs);
  fs.parse(args);
  const Args& rest = fs.args();
  if (idFirst ? !rest.empty() : rest.size() != 1)
    throw platform::Error("usage: tidewharf workflow wait JOB_ID [--output FILE] [--open]");
  if (!idFirst) job.jobID = rest[0];
  job.jobID = safeID(job.jobID);
  job.output = flags.output;
  job.open = flags.open ? OpenArtifact::Yes : OpenArtifact::No;
  return job;
}

// The command that waits for the same job again, with the same artifact flags.
std::string waitCommand(const JobRequest& job) {
  std::string flags;
  if (!job.output.empty()) flags += " --output " + platform::text::shellWord(job.output);
  if (job.open == OpenArtifact::Yes) flags += " --open";
  // An id that begins with "-" would be read as a flag; after "--" it is not.
  if (job.jobID[0] == '-') return "tidewharf workflow wait" + flags + " -- " + platform::text::shellWord(job.jobID);
  return "tidewharf workflow wait " + platform::text::shellWord(job.jobID) + flags;
}

// How the wait began: after this run submitted the job, or for a job id
// the user gave.
enum class Start { Submitted, Resumed };

// Waits for the job, prints its result and, with --output or --open,
// saves (and opens) its artifact. At a terminal, standard error first names
// the job, shows a status line while waiting, and after an interrupt says
// how to wait again; none of it when standard error is a pipe or a file.
void followJob(App& app, const platform::Context& ctx, api::Client& client, const JobRequest& job, Start start) {
  const bool terminal = static_cast<bool>(app.StderrTerminal);
  auto tell = [&](const std::string& line) {
    try {
      app.Stderr.write(platform::text::terminalSafe(line) + "\n");
    } catch (const platform::Error&) {}
  };
  if (terminal) {
    tell(start == Start::Submitted ? "job " + job.jobID + " submitted; waiting (Ctrl-C stops waiting, the job goes on)"
                                   : "waiting for job " + job.jobID + " (Ctrl-C stops waiting, the job goes on)");
  }
  const Notices notices{app.Stderr, app.StderrTerminal};
  std::string result;
  try {
    result = waitForJob(ctx, client, job.jobID, app.PollInterval, notices);
  } catch (const platform::Cancelled&) {
    if (terminal) tell("Stopped waiting; the job goes on. Wait for it again with: " + waitCommand(job));
    throw;
  }
  writePretty(app.Stdout, result);
  if (job.wantsArtifact()) retrieveArtifact(ctx, client, job, result, notices, app.launcher());
}

}  // namespace

void App::workflow(const platform::Context& ctx, api::Client& client, const Args& args) {
  if (args.empty())
    throw platform::Error("workflow subcommand required: capabilities, plan, run, status, result, recipes");
  const std::string& sub = args[0];
  if (sub == "capabilities") return printJSONCall(ctx, client, "GET", "/workflow/capabilities");
  if (sub == "recipes") return printJSONCall(ctx, client, "GET", "/workflow/recipes");
  if (sub == "status" || sub == "result") {
    if (args.size() != 2) throw platform::Error("usage: tidewharf workflow " + sub + " JOB_ID");
    std::string path = "/workflow/jobs/" + safeID(args[1]);
    if (sub == "result") path += "/result";
    return printJSONCall(ctx, client, "GET", path);
  }
  if (sub == "wait")
    return followJob(*this, ctx, client, parseWait(Args(args.begin() + 1, args.end()), Stderr), Start::Resumed);
  if (sub != "plan" && sub != "run") throw platform::Error("unknown workflow command " + platform::text::quote(sub));

  const Submission s = parseSubmission(ctx, sub, Args(args.begin() + 1, args.end()), Stderr);
  if (!s.wait) return printReply(Stdout, client.UncheckedJSON(ctx, "POST", s.path, &s.body));

  json::Value submitted = parseObject(client.JSON(ctx, "POST", s.path, &s.body));
  const json::Value* jobField = submitted.find("job_id");
  std::string jobID = jobField && jobField->isString() ? jobField->asString() : "";
  if (!isSafeID(jobID)) throw platform::Error("server response missing a valid job_id");
  followJob(*this, ctx, client,
            {.jobID = jobID, .output = s.output, .open = s.open ? OpenArtifact::Yes : OpenArtifact::No},
            Start::Submitted);
}

void workflowFlagHelp(const Args& args, platform::io::Writer& errors) {
  if (args.empty()) return;
  const std::string& sub = args[0];
  Args rest(args.begin() + 1, args.end());
  if (leadingPositional(rest)) rest.erase(rest.begin());
  if (sub == "plan" || sub == "run")
    answerFlagHelp("workflow " + sub, rest, errors, [](auto& fs) { defineSubmissionFlags(fs); });
  if (sub == "wait") answerFlagHelp("workflow wait", rest, errors, [](auto& fs) { defineWaitFlags(fs); });
}

Submission parseSubmission(const platform::Context& ctx, std::string_view subcommand, Args args,
                           platform::io::Writer& errors) {
  std::string goal;
  if (leadingPositional(args)) {
    goal = args[0];
    args.erase(args.begin());
  }

  platform::flags::FlagSet fs("workflow " + std::string(subcommand), errors);
  const SubmissionFlags f = defineSubmissionFlags(fs);
  fs.parse(args);

  if (goal.empty()) goal = f.goal;
  if (platform::text::isBlank(goal))
    throw platform::Error("a workflow goal is required as the first argument or --goal");

  // An inputs file holding null leaves no object; anything added later
  // starts from an empty one.
  json::Value inputs = json::Object{};
  if (!f.inputsFile.empty()) {
    std::string text = platform::io::readFile(ctx, f.inputsFile);
    try {
      inputs = json::parse(text);
    } catch (const json::ParseError& e) {
      throw platform::Error(std::string("invalid inputs JSON: ") + e.what());
    }
    if (!inputs.isObject() && !inputs.isNull()) throw platform::Error("invalid inputs JSON: expected a JSON object");
  }
  auto tree = [&]() -> json::Object& {
    if (inputs.isNull()) inputs = json::Object{};
    return inputs.asObject();
  };
  for (const auto& raw : f.inputValues) setInput(tree(), raw);
  if (!f.url.empty()) setNested(tree(), {"source", "url"}, f.url);
  if (!f.question.empty()) setNested(tree(), {"evaluation", "question"}, f.question);
  if (!f.audience.empty()) setNested(tree(), {"evaluation", "audience"}, f.audience);
  if (f.panelSize > 0) setNested(tree(), {"evaluation", "panel_size"}, f.panelSize);

  const bool run = subcommand == "run";
  json::Object body{{"goal", goal}, {"max_steps", f.maxSteps}, {"reuse_recipe", f.reuseRecipe}};
  body["inputs"] = std::move(inputs);  // moved: an initializer list would copy it
  if (run) {
    body["max_duration_seconds"] = f.maxDuration;
    body["save_recipe"] = f.saveRecipe;
  }
  Submission s;
  s.path = run ? "/workflow/run" : "/workflow/plan";
  s.body = json::Value(std::move(body));
  s.wait = run && (f.wait || f.open);
  s.open = run && f.open;
  s.output = run ? f.output : "";
  return s;
}

}  // namespace cli
