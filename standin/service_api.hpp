#pragma once
// The stand-in's service API: the workflow and persona endpoints with canned
// but stateful replies. Identifiers count up from 1 per kind (job-1,
// cohort-1, session-1) from the start of the process.
//
//   GET  /workflow/capabilities, /workflow/recipes      fixed lists
//   POST /workflow/plan                                 three steps for the goal
//   POST /workflow/run                                  a queued job
//   GET  /workflow/jobs/ID                              running at the first
//                                                       poll, completed after
//   GET  /workflow/jobs/ID/result                       a summary and the
//                                                       job's artifact_url
//   GET  /workflow/jobs/ID/artifacts/NAME               a short Markdown report
//   GET  /persona-cohorts/status, /dimensions[?query=]  fixed answers
//   POST /persona-cohorts/sample                        three personas
//   POST /persona-cohorts, GET /persona-cohorts[/ID]    cohorts, kept
//   POST /persona-sessions, GET /persona-sessions[/ID]  sessions, kept
//   POST /persona-sessions/ID/turns, /complete          a canned answer; closed
//
// An unknown identifier is a 404 and a body that is not JSON a 400, both
// with the service's {"detail": ...}.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/json.hpp"

namespace standin {

class ServiceAPI {
 public:
  // Adds the routes to `srv`; this object must outlive its serving.
  void route(httplib::Server& srv);

 private:
  void routeWorkflows(httplib::Server& srv);
  void routePersonas(httplib::Server& srv);
  // "PREFIX-N", N counting up from 1 per prefix; call with mu_ held.
  std::string nextID(const std::string& prefix);

  std::mutex mu_;  // guards everything below
  std::map<std::string, int> counters_;
  std::map<std::string, int> jobPolls_;  // job id -> status requests so far
  std::map<std::string, platform::json::Value> cohorts_, sessions_;
};

}  // namespace standin
