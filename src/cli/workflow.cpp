// workflow: capabilities, recipes, status, result, plan and run.

#include "cli/workflow.hpp"

#include "cli/inputs.hpp"
#include "cli/job.hpp"
#include "platform/flags.hpp"
#include "platform/text.hpp"

namespace cli {

namespace json = platform::json;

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
  if (sub != "plan" && sub != "run") throw platform::Error("unknown workflow command " + platform::text::quote(sub));

  const Submission s = parseSubmission(ctx, sub, Args(args.begin() + 1, args.end()), Stderr);
  std::string reply = client.JSON(ctx, "POST", s.path, &s.body);
  if (!s.wait) return writePretty(Stdout, reply);

  json::Value submitted = parseObject(reply);
  const json::Value* jobField = submitted.find("job_id");
  std::string jobID = jobField && jobField->isString() ? jobField->asString() : "";
  if (!isSafeID(jobID)) throw platform::Error("server response missing a valid job_id");

  std::string result = waitForJob(ctx, client, jobID, PollInterval);
  writePretty(Stdout, result);
  if (s.open || !s.output.empty()) retrieveArtifact(ctx, client, jobID, result, s.output, s.open, Stderr, Launch);
}

Submission parseSubmission(const platform::Context& ctx, std::string_view subcommand, Args args,
                           platform::io::Writer& errors) {
  std::string goal;
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    goal = args[0];
    args.erase(args.begin());
  }

  platform::flags::FlagSet fs("workflow " + std::string(subcommand), errors);
  std::string& goalFlag = fs.text("goal", "", "outcome to complete");
  std::string& inputsFile = fs.text("inputs", "", "JSON file containing named inputs");
  std::string& url = fs.text("url", "", "source URL shortcut");
  std::string& question = fs.text("question", "", "evaluation question shortcut");
  std::string& audience = fs.text("audience", "", "evaluation audience shortcut");
  std::int64_t& panelSize = fs.integer("panel-size", 0, "persona panel size shortcut");
  bool& reuseRecipe = fs.boolean("reuse-recipe", true, "reuse compatible saved recipes");
  bool& saveRecipe = fs.boolean("save-recipe", true, "save successful workflow as a recipe");
  std::int64_t& maxSteps = fs.integer("max-steps", 6, "maximum workflow steps");
  std::int64_t& maxDuration = fs.integer("max-duration", 780, "maximum execution seconds");
  bool& wait = fs.boolean("wait", false, "poll until terminal and fetch the result");
  bool& open = fs.boolean("open", false, "download and open the final artifact; implies --wait");
  std::string& output = fs.text("output", "", "artifact output path");
  std::vector<std::string>& inputValues = fs.list("input", "named dotted input path=value (repeatable)");
  fs.parse(args);

  if (goal.empty()) goal = goalFlag;
  if (platform::text::isBlank(goal))
    throw platform::Error("a workflow goal is required as the first argument or --goal");

  // An inputs file holding null leaves no object; anything added later
  // starts from an empty one.
  json::Value inputs = json::Object{};
  if (!inputsFile.empty()) {
    std::string text = platform::io::readFile(ctx, inputsFile);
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
  for (const auto& raw : inputValues) setInput(tree(), raw);
  if (!url.empty()) setNested(tree(), {"source", "url"}, url);
  if (!question.empty()) setNested(tree(), {"evaluation", "question"}, question);
  if (!audience.empty()) setNested(tree(), {"evaluation", "audience"}, audience);
  if (panelSize > 0) setNested(tree(), {"evaluation", "panel_size"}, panelSize);

  const bool run = subcommand == "run";
  json::Object body{
      {"goal", goal}, {"inputs", std::move(inputs)}, {"max_steps", maxSteps}, {"reuse_recipe", reuseRecipe}};
  if (run) {
    body["max_duration_seconds"] = maxDuration;
    body["save_recipe"] = saveRecipe;
  }
  Submission s;
  s.path = run ? "/workflow/run" : "/workflow/plan";
  s.body = json::Value(std::move(body));
  s.wait = run && (wait || open);
  s.open = run && open;
  s.output = run ? output : "";
  return s;
}

}  // namespace cli
