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
// A scenario's jobs go to the first runs, one each, in order: each status
// poll answers the job's next status (the last one repeats, a "failed" one
// with the job's error), and the result and artifact are the job's own
// where it gives them (any other artifact name is then a 404).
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
#include <vector>

#include "front_door.hpp"
#include "json/json.hpp"
#include "scenario.hpp"

namespace standin {

class ServiceAPI {
 public:
  explicit ServiceAPI(std::vector<ScriptedJob> jobs = {}) : scripts_(std::move(jobs)) {}

  // Adds the routes; this object must outlive their serving.
  void route(Routes& srv);

 private:
  struct Job {
    int polls = 0;                        // status requests so far
    const ScriptedJob* script = nullptr;  // none: the canned job
  };

  void routeWorkflows(Routes& srv);
  void routePersonas(Routes& srv);
  // "PREFIX-N", N counting up from 1 per prefix; call with mu_ held.
  std::string nextID(const std::string& prefix);

  const std::vector<ScriptedJob> scripts_;
  std::mutex mu_;  // guards everything below
  std::map<std::string, int> counters_;
  std::size_t runs_ = 0;  // jobs started so far
  std::map<std::string, Job> jobs_;
  std::map<std::string, json::Value> cohorts_, sessions_;
};

}  // namespace standin
