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
// Requests without a bearer token are refused by the stand-in's own check
// before they get here; tool failures are results marked isError.

#include <httplib.h>

namespace standin {

// Adds POST /mcp to `srv`.
void addMCPEndpoint(httplib::Server& srv);

}  // namespace standin
