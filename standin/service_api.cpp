/*
 * Registers the handlers of the workflow and persona routes and keeps what clients create through
 * them. Starting a run makes a job, tied to the scenario's next script while there is one, and the
 * status, result and artifact routes find it again by the identifier that the run returned.
 * Cohorts and sessions are stored as the very JSON objects that the replies carry. The handlers
 * share this state under mu_, because the HTTP library serves requests on several threads. Many of
 * them capture `this`, so the object must live as long as the routes are served.
 */
#include "service_api.hpp"

#include <algorithm>

#include "reply.hpp"

namespace standin {

using Request = httplib::Request;
using Response = httplib::Response;

void ServiceAPI::route(Routes& srv) {
  routeWorkflows(srv);
  routePersonas(srv);
}

// Each prefix has a counter of its own, so the first job and the first cohort both get number 1.
// Call it with mu_ held, as it changes counters_.
std::string ServiceAPI::nextID(const std::string& prefix) { return prefix + "-" + std::to_string(++counters_[prefix]); }

void ServiceAPI::routeWorkflows(Routes& srv) {
  // Fixed answers that touch no shared state, hence neither a capture of `this` nor a lock.
  srv.get("/workflow/capabilities", [](const Request&, Response& res) {
    reply(res, json::Object{{"capabilities", json::Array{"research.web", "persona.panel", "report.markdown"}},
                            {"max_steps", 12}});
  });
  srv.get("/workflow/recipes", [](const Request&, Response& res) {
    reply(res, json::Object{{"recipes", json::Array{json::Object{{"id", "recipe-1"}, {"goal", "Summarise a page"}}}}});
  });
  srv.post("/workflow/plan", [](const Request& req, Response& res) {
    auto body = jsonBody(req, res);
    if (!body) return;
    const json::Value* goal = body->find("goal");
    // A plan without a goal is still answered, with a null goal.
    reply(res, json::Object{{"goal", goal ? *goal : json::Value()},
                            {"steps", json::Array{"gather sources", "evaluate with a persona panel", "write report"}}});
  });
  srv.post("/workflow/run", [this](const Request& req, Response& res) {
    // The body must be JSON but is otherwise unused. A broken one returns here, before a job is
    // made, so it uses up none of the scenario's scripts.
    if (!jsonBody(req, res)) return;
    std::lock_guard lock(mu_);
    const std::string id = nextID("job");
    Job& job = jobs_[id];
    // The scenario's jobs go to the runs in turn; later runs get the canned job.
    const std::size_t run = runs_++;
    // The job keeps a pointer into scripts_, so scripts_ must not change once a run has started.
    // With two scripted jobs, job-1 and job-2 get them and job-3 stays canned.
    if (run < scripts_.size()) job.script = &scripts_[run];
    reply(res, json::Object{{"job_id", id}, {"status", "queued"}});
  });
  // The identifier cannot contain a slash, which leaves the longer result and artifact paths to
  // their own routes.
  srv.get(R"(/workflow/jobs/([^/]+))", [this](const Request& req, Response& res) {
    const std::string id = req.matches[1];
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return fail(res, 404, "job not found");
    Job& job = it->second;
    // Counts this poll and keeps the number before it, 0 for the first. The increment needs the
    // lock, or two polls at once could get the same status.
    const int poll = job.polls++;
    if (job.script == nullptr) {
      // Running for one poll, then done.
      return reply(res, json::Object{{"job_id", id}, {"status", poll < 1 ? "running" : "completed"}});
    }
    const auto& statuses = job.script->statuses;
    // Stops at the last entry: with queued, running, completed, polls 0 to 2 take one each and
    // poll 3 gets completed again. The subtraction relies on the list not being empty, which
    // loading a scenario ensures.
    const std::string& status = statuses[std::min<std::size_t>(static_cast<std::size_t>(poll), statuses.size() - 1)];
    json::Object out{{"job_id", id}, {"status", status}};
    // Held back until the status is "failed", so polls before it do not give the failure away.
    if (status == "failed" && job.script->error) out["error"] = *job.script->error;
    reply(res, out);
  });
  srv.get(R"(/workflow/jobs/([^/]+)/result)", [this](const Request& req, Response& res) {
    const std::string id = req.matches[1];
    // Only the pointer is fetched under the lock. The handlers never change a script, so the reply
    // can be built after the lock is released.
    const ScriptedJob* script = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = jobs_.find(id);
      if (it == jobs_.end()) return fail(res, 404, "job not found");
      script = it->second.script;
    }
    // Sent as given, without the job's identifier or an artifact_url added; a scenario that wants
    // them must write them itself.
    if (script != nullptr && script->result) return reply(res, *script->result);
    // Has to be the name that the artifact route below compares with, or the link in the reply
    // would answer 404.
    const std::string artifact = script != nullptr && script->artifact ? script->artifact->name : "report.md";
    reply(res, json::Object{{"job_id", id},
                            {"summary", "Three sources agree; the panel preferred option B."},
                            {"artifact_url", "/workflow/jobs/" + id + "/artifacts/" + artifact}});
  });
  srv.get(R"(/workflow/jobs/([^/]+)/artifacts/([^/]+))", [this](const Request& req, Response& res) {
    const std::string id = req.matches[1];
    const ScriptedJob* script = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = jobs_.find(id);
      if (it == jobs_.end()) return fail(res, 404, "job not found");
      script = it->second.script;
    }
    // The canned report is served under whatever artifact name is asked for.
    if (script == nullptr || !script->artifact)
      return res.set_content("# Report for " + id + "\n\nOption B wins.\n", "text/markdown");
    const ScriptedJob::Artifact& artifact = *script->artifact;
    // A scripted artifact answers to its own name only, so a client that builds a wrong link finds
    // out.
    if (req.matches[2] != artifact.name) return fail(res, 404, "artifact not found");
    res.set_content(artifact.bytes, artifact.contentType.c_str());
  });
}

void ServiceAPI::routePersonas(Routes& srv) {
  // The fixed paths first: the identifier routes below would match them too.
  srv.get("/persona-cohorts/status", [](const Request&, Response& res) {
    reply(res, json::Object{{"ready", true}, {"personas", 1200}});
  });
  srv.get("/persona-cohorts/dimensions", [](const Request& req, Response& res) {
    // A missing query parameter is echoed as an empty string.
    reply(res, json::Object{{"query", req.get_param_value("query")},
                            {"dimensions", json::Array{"age group", "region", "income"}}});
  });
  srv.post("/persona-cohorts/sample", [](const Request& req, Response& res) {
    auto body = jsonBody(req, res);
    if (!body) return;
    reply(res, json::Object{{"request", std::move(*body)}, {"personas", json::Array{"p-1", "p-2", "p-3"}}});
  });

  srv.post("/persona-cohorts", [this](const Request& req, Response& res) {
    auto body = jsonBody(req, res);
    if (!body) return;
    std::lock_guard lock(mu_);
    const std::string id = nextID("cohort");
    // The assignment yields the stored value, so the reply is written from the map's own entry,
    // still under the lock.
    const json::Value& cohort = cohorts_[id] = json::Object{{"cohort_id", id}, {"request", std::move(*body)}};
    reply(res, cohort);
  });
  srv.get("/persona-cohorts", [this](const Request&, Response& res) {
    std::lock_guard lock(mu_);
    json::Array all;
    // Copied, since the stored cohorts must remain; with none the reply holds an empty array.
    for (const auto& [id, cohort] : cohorts_) all.push_back(cohort);
    reply(res, json::Object{{"cohorts", std::move(all)}});
  });
  srv.get(R"(/persona-cohorts/([^/]+))", [this](const Request& req, Response& res) {
    std::lock_guard lock(mu_);
    auto it = cohorts_.find(req.matches[1]);
    if (it == cohorts_.end()) return fail(res, 404, "cohort not found");
    reply(res, it->second);
  });

  srv.post("/persona-sessions", [this](const Request& req, Response& res) {
    auto body = jsonBody(req, res);
    if (!body) return;
    std::lock_guard lock(mu_);
    const std::string id = nextID("session");
    // The turns array must exist from the start, as the turns route appends to it without
    // checking.
    const json::Value& session = sessions_[id] =
        json::Object{{"session_id", id}, {"request", std::move(*body)}, {"turns", json::Array{}}, {"status", "open"}};
    reply(res, session);
  });
  srv.get("/persona-sessions", [this](const Request&, Response& res) {
    std::lock_guard lock(mu_);
    json::Array all;
    for (const auto& [id, session] : sessions_) all.push_back(session);
    reply(res, json::Object{{"sessions", std::move(all)}});
  });
  srv.get(R"(/persona-sessions/([^/]+))", [this](const Request& req, Response& res) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(req.matches[1]);
    if (it == sessions_.end()) return fail(res, 404, "session not found");
    reply(res, it->second);
  });
  srv.post(R"(/persona-sessions/([^/]+)/turns)", [this](const Request& req, Response& res) {
    auto body = jsonBody(req, res);
    if (!body) return;
    std::lock_guard lock(mu_);
    auto it = sessions_.find(req.matches[1]);
    if (it == sessions_.end()) return fail(res, 404, "session not found");
    const json::Value* message = body->find("message");
    // A turn without a message is accepted, and its question is null.
    json::Value turn = json::Object{{"question", message ? *message : json::Value()},
                                    {"answer", "As a panel we would choose option B."}};
    // A copy goes into the session, so `turn` is still whole for the reply. The reply holds this
    // turn alone; reading the session gives all of them.
    it->second.asObject()["turns"].asArray().push_back(turn);
    reply(res, turn);
  });
  srv.post(R"(/persona-sessions/([^/]+)/complete)", [this](const Request& req, Response& res) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(req.matches[1]);
    if (it == sessions_.end()) return fail(res, 404, "session not found");
    // Overwrites the status and leaves the turns as they are, so completing a session twice gives
    // the same reply.
    it->second.asObject()["status"] = "completed";
    reply(res, it->second);
  });
}

}  // namespace standin
