#pragma once
// The stand-in's remote MCP endpoint: POST /mcp speaks JSON-RPC with JSON
// replies (no event streams, no sessions) and offers the eight simulation
// tools in the service's guided flow:
//   explore, quota                 what can be simulated, the day's allowance
//   start_neural_response          a guide token and the guide's questions
//   continue_simulation            answers; the questions still open
//   preview_simulation             a credit estimate and an approval token,
//                                  once every question is answered
//   run_simulation                 a job, only with the approval and approved
//   check_simulation_state         queued, running, then completed
//   get_simulation_result          the findings of a completed job
// Tokens and job identifiers count up from 1 per kind (guide-1,
// approval-1, sim-job-1); one zero-credit run a day, that is, per process.
// Requests without a bearer token are refused by the stand-in's own check
// before they get here; tool failures are results marked isError. A
// scenario's tool faults answer the calls they cover with an isError result
// or a JSON-RPC error of their own instead.

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "front_door.hpp"
#include "json/json.hpp"
#include "scenario.hpp"

namespace standin {

class MCPEndpoint {
 public:
  explicit MCPEndpoint(std::vector<ToolFault> faults = {}) : faults_(std::move(faults)), seen_(faults_.size(), 0) {}

  // Adds POST /mcp; this object must outlive its serving.
  void route(Routes& srv);

  // The state of the guided flow, one per endpoint.
  struct Guide {
    std::string request;
    json::Object answers;
  };
  struct Flow {
    std::map<std::string, Guide> guides;           // guide token -> guide
    std::map<std::string, std::string> approvals;  // approval token -> guide token
    std::map<std::string, int> jobs;               // job id -> status polls so far
    int freeRunsLeft = 1;
    std::map<std::string, int> counters;  // per kind of token

    // "PREFIX-N", N counting up from 1 per prefix.
    std::string next(const std::string& prefix) { return prefix + "-" + std::to_string(++counters[prefix]); }
  };

 private:
  // The result of a tools/call: the tool's output, or a result marked
  // isError; nothing, with `error` set, for a JSON-RPC error.
  std::optional<json::Value> callTool(const json::Value& params, json::Value& error);
  // The fault that answers this call of `tool`, counting the call; call
  // with mu_ held.
  const ToolFault* faultFor(const std::string& tool);

  const std::vector<ToolFault> faults_;
  std::mutex mu_;  // one tool call at a time; guards everything below
  Flow flow_;
  std::vector<std::int64_t> seen_;  // per fault: the calls of its tool so far
};

}  // namespace standin
