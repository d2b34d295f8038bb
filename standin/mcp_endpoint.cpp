/*
 * Answers the JSON-RPC messages posted to /mcp and runs the simulation tools against one shared
 * Flow. route sorts out broken messages and notifications, then sends tools/call to callTool and
 * other requests to answerRequest. callTool looks the tool up in the tools() table, lets a
 * scenario fault answer first, and otherwise runs the tool's function with mu_ held. The tools
 * build on each other through tokens kept in Flow: start makes a guide, answer fills it, preview
 * turns a full guide into an approval, run spends that approval on a job, and status polls bring
 * the job to where result will answer.
 */
#include "mcp_endpoint.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "reply.hpp"

namespace standin {

namespace {

// A tool call that cannot go on; the caller gets it as an isError result.
struct ToolFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The field is the key under which the reply is stored in Guide::answers, so it is also the name a
// caller must use inside the answers argument.
struct Question {
  const char* field;
  const char* text;
};
// Questions are listed in this order, and each one must be answered before preview gives an
// approval. An entry added here therefore becomes mandatory for the whole flow.
constexpr Question kQuestions[] = {
    {"audience", "Who should the simulated panel be (for example teens, parents, teachers)?"},
    {"regions", "Which regions should the panel come from? A JSON list is fine."},
    {"budget", "How many credits may a paid run use at most?"},
};

using Guide = MCPEndpoint::Guide;
using Flow = MCPEndpoint::Flow;

// A missing, non-string or empty argument throws ToolFailure, which callTool turns into an isError
// result. The returned reference points into args, so it must not be kept beyond the call.
const std::string& stringArgument(const json::Value& args, const char* name) {
  const json::Value* v = args.find(name);
  if (v == nullptr || !v->isString() || v->asString().empty())
    throw ToolFailure(std::string(name) + " is required and must be a non-empty string");
  return v->asString();
}

// Only the presence of a field's key counts, not its value, and keys that match no question are
// ignored. With only audience answered, regions and budget are returned.
json::Array openQuestions(const Guide& g) {
  json::Array open;
  for (const auto& q : kQuestions)
    if (g.answers.find(q.field) == g.answers.end())
      open.push_back(json::Object{{"field", q.field}, {"question", q.text}});
  return open;
}

json::Value explore(Flow&, const json::Value&) {
  return json::Object{
      {"simulations",
       json::Array{json::Object{{"kind", "neural_response"},
                                {"description", "How a simulated panel reacts to an idea, message or product."}}}},
      {"flow", json::Array{"simulation neural", "simulation continue", "simulation preview", "simulation run",
                           "simulation status", "simulation result"}},
  };
}

// Only freeRunsLeft follows the flow, falling from 1 to 0 with the first run. The paid credits are
// a constant that no run lowers.
json::Value quota(Flow& flow, const json::Value&) {
  return json::Object{{"daily_free_runs", 1}, {"daily_free_runs_left", flow.freeRunsLeft}, {"paid_credits", 40}};
}

json::Value start(Flow& flow, const json::Value& args) {
  // The request is checked before a token is drawn, so a refused call uses up no guide number.
  Guide g{stringArgument(args, "request"), {}};
  const std::string token = flow.next("guide");
  // Built before g is moved into the map, because it still reads the request and the open
  // questions from g.
  json::Value reply = json::Object{{"guide_token", token}, {"request", g.request}, {"questions", openQuestions(g)}};
  flow.guides[token] = std::move(g);
  return reply;
}

// The reference stays valid while other guides are added, since a std::map does not move its
// elements, and no tool erases a guide.
Guide& guideOf(Flow& flow, const json::Value& args) {
  auto it = flow.guides.find(stringArgument(args, "guide_token"));
  if (it == flow.guides.end()) throw ToolFailure("unknown guide token; start again with simulation neural");
  return it->second;
}

json::Value answer(Flow& flow, const json::Value& args) {
  Guide& g = guideOf(flow, args);
  const json::Value* answers = args.find("answers");
  if (answers == nullptr || !answers->isObject() || answers->asObject().empty())
    throw ToolFailure("answers must be an object with at least one answer");
  // Answers add up over several calls, and a field given again replaces its earlier value. The
  // value is stored as it came, whatever its JSON type.
  for (const auto& [field, value] : answers->asObject()) g.answers[field] = value;
  json::Array open = openQuestions(g);
  // Taken before open is moved into the reply, since a moved-from array would no longer tell
  // whether questions remain.
  const bool ready = open.empty();
  return json::Object{{"guide_token", stringArgument(args, "guide_token")},
                      {"answers", g.answers},
                      {"questions", std::move(open)},
                      {"ready_for_preview", ready}};
}

// The guide is not used up: it can be answered and previewed again, and each preview adds another
// approval token, while earlier ones stay valid until they are run.
json::Value preview(Flow& flow, const json::Value& args) {
  Guide& g = guideOf(flow, args);
  if (!openQuestions(g).empty()) throw ToolFailure("answer the guide's open questions first (simulation continue)");
  const std::string approval = flow.next("approval");
  flow.approvals[approval] = stringArgument(args, "guide_token");
  // The estimate reflects the free runs left at this moment: 0 while one is left, 12 afterwards.
  // Nothing is reserved, so a run started in between can use up the free one.
  return json::Object{{"approval_token", approval},
                      {"request", g.request},
                      {"answers", g.answers},
                      {"zero_credit_daily_run_available", flow.freeRunsLeft > 0},
                      {"credit_estimate", flow.freeRunsLeft > 0 ? 0 : 12}};
}

json::Value run(Flow& flow, const json::Value& args) {
  const std::string& approval = stringArgument(args, "approval_token");
  const json::Value* approved = args.find("approved");
  // Checked before the approval is looked up, so a call without approved: true leaves the token
  // unspent and can be repeated with it.
  if (approved == nullptr || !approved->isBool() || !approved->asBool())
    throw ToolFailure("a run needs approved: true after the preview's estimate");
  auto it = flow.approvals.find(approval);
  if (it == flow.approvals.end()) throw ToolFailure("unknown or spent approval token; preview again");
  // An approval is good for one run. The erase does not touch the approval string, which lives in
  // the call's arguments and not in the map.
  flow.approvals.erase(it);
  // The guard keeps the count from going below 0; with no free run left the job starts all the
  // same.
  if (flow.freeRunsLeft > 0) --flow.freeRunsLeft;
  const std::string job = flow.next("sim-job");
  flow.jobs[job] = 0;
  return json::Object{{"job_id", job}, {"status", "queued"}};
}

// Returns the poll counter itself and not a copy, because status advances it through this
// reference.
int& jobOf(Flow& flow, const json::Value& args) {
  auto it = flow.jobs.find(stringArgument(args, "job_id"));
  if (it == flow.jobs.end()) throw ToolFailure("unknown simulation job");
  return it->second;
}

// Queued at the first poll, running at the second, completed from then on.
const char* stateAfter(int polls) { return polls == 0 ? "queued" : polls == 1 ? "running" : "completed"; }

json::Value status(Flow& flow, const json::Value& args) {
  int& polls = jobOf(flow, args);
  // The old count picks the state and the new one is stored: 0 gives queued and stores 1, 1 gives
  // running and stores 2, 2 gives completed and stores 3.
  return json::Object{{"job_id", stringArgument(args, "job_id")}, {"status", stateAfter(polls++)}};
}

json::Value result(Flow& flow, const json::Value& args) {
  // The count reaches 3 only with the poll that reported completed, so a caller must have seen
  // that state first; time alone does not finish a job. This threshold has to change together with
  // stateAfter.
  if (jobOf(flow, args) < 3) throw ToolFailure("the simulation is not complete yet; check simulation status");
  return json::Object{
      {"job_id", stringArgument(args, "job_id")},
      {"status", "completed"},
      {"summary", "Most of the simulated panel welcomed the idea; the main worry was cost."},
      {"reactions", json::Object{{"positive", 0.62}, {"neutral", 0.23}, {"negative", 0.15}}},
  };
}

struct Tool {
  const char* name;
  const char* description;
  // Required arguments: strings, except answers (an object) and approved
  // (a boolean).
  std::vector<const char*> required;
  // Called with mu_ held, so it may change flow freely but must not take the lock again. It
  // reports a refusal by throwing ToolFailure.
  json::Value (*call)(Flow& flow, const json::Value& args);
};

// This one table feeds tools/list, the dispatch in callTool and toolNames, so a tool added here
// shows up in all three. It is built at first use and then never changes.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> all = {
      {"tidewharf_simulation_explore", "What can be simulated, and the steps of the guided flow.", {}, explore},
      {"tidewharf_get_neural_response_quota", "The day's zero-credit runs and the paid credits left.", {}, quota},
      {"tidewharf_start_neural_response",
       "Start a neural research request; returns a guide token and questions.",
       {"request"},
       start},
      {"tidewharf_continue_simulation", "Answer the guide's questions.", {"guide_token", "answers"}, answer},
      {"tidewharf_preview_simulation",
       "Preview the simulation: credit estimate and approval token.",
       {"guide_token"},
       preview},
      {"tidewharf_run_simulation", "Run an approved simulation; returns a job.", {"approval_token", "approved"}, run},
      {"tidewharf_check_simulation_state", "The state of a simulation job.", {"job_id"}, status},
      {"tidewharf_get_simulation_result", "The result of a completed simulation job.", {"job_id"}, result},
  };
  return all;
}

json::Value schemaOf(const Tool& t) {
  json::Object properties;
  json::Array required;
  for (const char* name : t.required) {
    const std::string n = name;
    // The type follows from the argument's name alone. For tidewharf_run_simulation,
    // approval_token becomes a string and approved a boolean; a new argument of another type needs
    // its own case here.
    properties[n] = json::Object{{"type", n == "answers" ? "object" : n == "approved" ? "boolean" : "string"}};
    required.push_back(n);
  }
  json::Object schema{{"type", "object"}, {"properties", std::move(properties)}};
  // A tool without required arguments gets no required key at all, in place of an empty list.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

json::Value toolList() {
  json::Array list;
  for (const Tool& t : tools())
    list.push_back(json::Object{{"name", t.name}, {"description", t.description}, {"inputSchema", schemaOf(t)}});
  return json::Object{{"tools", std::move(list)}};
}

// This is a successful JSON-RPC result whose content carries the failure, so it travels under
// result and not under error.
json::Value toolError(const std::string& message) {
  return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", message}}}}, {"isError", true}};
}

json::Value rpcError(int code, const char* message) { return json::Object{{"code", code}, {"message", message}}; }

// The result of a request other than tools/call, or its JSON-RPC error.
std::optional<json::Value> answerRequest(const std::string& method, json::Value& error) {
  if (method == "initialize") {
    return json::Object{{"protocolVersion", "2025-03-26"},
                        {"capabilities", json::Object{{"tools", json::Object{}}}},
                        {"serverInfo", json::Object{{"name", "tidewharf-standin-simulations"}, {"version", "0.3.0"}}}};
  }
  if (method == "ping") return json::Object{};
  if (method == "tools/list") return toolList();
  error = rpcError(-32601, "Method not found");
  return std::nullopt;
}

}  // namespace

std::optional<json::Value> MCPEndpoint::callTool(const json::Value& params, json::Value& error) {
  const json::Value* name = params.find("name");
  const json::Value* args = params.find("arguments");
  const json::Value noArguments = json::Object{};
  for (const Tool& t : tools()) {
    if (name == nullptr || !name->isString() || name->asString() != t.name) continue;
    // Held from the fault count to the end of the tool's function, so that concurrent requests
    // cannot spend the same approval or draw the same number.
    std::lock_guard lock(mu_);
    // A fault answers before the tool runs, so the flow stays as it was: a faulted run, for
    // example, leaves its approval unspent.
    if (const ToolFault* fault = faultFor(t.name)) {
      if (fault->errorResult) return toolError(*fault->errorResult);
      // A fault without an errorResult must carry an rpcError, since it is dereferenced unchecked.
      error = *fault->rpcError;
      return std::nullopt;
    }
    try {
      // Missing arguments, or ones that are not an object, count as an empty object, so a tool
      // that needs some names the missing one in its own failure.
      json::Value out = t.call(flow_, args != nullptr && args->isObject() ? *args : noArguments);
      // The same output goes out twice, as JSON text and as structured data. The text is written
      // first because the second use moves out away.
      return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", json::write(out)}}}},
                          {"structuredContent", std::move(out)}};
    } catch (const ToolFailure& e) {
      return toolError(e.what());
    }
  }
  // Reached for an unknown, missing or non-string name; no fault counter moves.
  return toolError("unknown tool");
}

const ToolFault* MCPEndpoint::faultFor(const std::string& tool) {
  const ToolFault* found = nullptr;
  // The loop goes on after a match so that every fault of this tool counts the call. Two faults on
  // one tool both test 0 at the first call and 1 at the second, whichever of them answers; the
  // earlier in the list wins when both cover it.
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    if (faults_[i].tool != tool) continue;
    if (found == nullptr && faults_[i].window.covers(seen_[i])) found = &faults_[i];
    ++seen_[i];
  }
  return found;
}

const std::vector<std::string>& toolNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Tool& t : tools()) out.push_back(t.name);
    return out;
  }();
  return names;
}

void MCPEndpoint::route(Routes& srv) {
  srv.post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
    json::Value message;
    try {
      message = json::parse(req.body);
    } catch (const json::ParseError&) {
      // The id is null because none could be read from the broken message.
      return reply(res, json::Object{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", rpcError(-32700, "Parse error")}},
                   400);
    }
    const json::Value* method = message.find("method");
    if (!message.isObject() || method == nullptr || !method->isString()) {
      return reply(
          res, json::Object{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", rpcError(-32600, "Invalid Request")}}, 400);
    }
    const json::Value* id = message.find("id");
    // Decided before any dispatch, so a tools/call without an id runs no tool and counts toward no
    // fault. An id that is present but null is not a notification and gets a reply.
    if (id == nullptr) {  // a notification: accepted, nothing to answer
      res.status = 202;
      return;
    }
    const json::Value* params = message.find("params");
    json::Value error;
    std::optional<json::Value> result;
    if (method->asString() != "tools/call")
      result = answerRequest(method->asString(), error);
    else if (params != nullptr && params->isObject())
      result = callTool(*params, error);
    else
      error = rpcError(-32602, "Invalid params");
    json::Object out{{"jsonrpc", "2.0"}, {"id", *id}};
    // An empty result means that the branch taken above has filled error, so the reply carries
    // exactly one of the two.
    if (result)
      out["result"] = std::move(*result);
    else
      out["error"] = std::move(error);
    reply(res, out);
  });
}

}  // namespace standin
