// A stand-in of the hosted research service on loopback: canned but
// stateful replies for the workflow and persona endpoints, enough to run
// every command of the program end to end without an account; and, with
// --oauth-ca, an authorization server for signing in (oauth_server.hpp).
//
//   tidewharf-standin [--port N]    prints "listening on http://127.0.0.1:PORT"
//     [--oauth-ca FILE]             writes its authority there and prints
//                                   "oauth on https://127.0.0.1:PORT"
//     [--oauth-port N]              (default: any free port)
//     [--oauth-pending N]           token polls answered "pending" (default 2)
//     [--oauth-lifetime SECONDS]    of an access token (default 3600)

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "mcp_endpoint.hpp"
#include "oauth_server.hpp"
#include "platform/json.hpp"

namespace json = platform::json;

namespace {

// Guards the four containers below, since httplib runs handlers on several threads. It is not
// recursive and nextID() takes it too, so a handler calls nextID() first and locks afterwards; the
// other way round it would deadlock.
std::mutex mu;
// /workflow/run adds a job at 0 and each status request raises the count. Nothing erases entries,
// so a job stays known until the process ends.
std::map<std::string, int> polls;  // job id -> status requests so far
std::map<std::string, json::Value> cohorts, sessions;
std::map<std::string, int> counters;  // per kind of identifier

// Returns nothing, so a handler can leave early with `return reply(...)`. It takes no lock and may
// be called with mu held.
void reply(httplib::Response& res, const json::Value& v, int status = 200) {
  res.status = status;
  res.set_content(json::write(v), "application/json");
}

// On false the 401 is already written and the caller must only stop. "Bearer " is 7 characters, so
// "Bearer x" (8) passes and an empty token does not; the token's value is compared with nothing.
bool authorised(const httplib::Request& req, httplib::Response& res) {
  const std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) == 0 && auth.size() > 7) return true;
  reply(res, json::Object{{"detail", "missing bearer token"}}, 401);
  return false;
}

// Text that does not parse becomes null instead of an error reply, so the handlers that echo the
// request still answer 200, with null in its place.
json::Value body(const httplib::Request& req) {
  try {
    return json::parse(req.body);
  } catch (const json::ParseError&) {
    return nullptr;
  }
}

// Each prefix counts on its own and starts at 1, because a new map entry is 0 and is raised before
// use: job-1, job-2, then cohort-1. Call it without holding mu.
std::string nextID(const std::string& prefix) {
  std::lock_guard lock(mu);
  return prefix + "-" + std::to_string(++counters[prefix]);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, oauthPort = 0, pending = 2, lifetime = 3600;
  std::string caFile;
  // Stops one short of the end so that argv[i + 1] exists; a flag that comes last, without a
  // value, is ignored. A later repeat of a flag wins, and a port that is not a number becomes 0,
  // meaning any free port.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    if (flag == "--oauth-ca") caFile = argv[i + 1];
    if (flag == "--oauth-port") oauthPort = std::atoi(argv[i + 1]);
    if (flag == "--oauth-pending") pending = std::atoi(argv[i + 1]);
    if (flag == "--oauth-lifetime") lifetime = std::atoi(argv[i + 1]);
  }

  // Stays null without --oauth-ca. Constructing it already binds its port and writes the
  // certificate, so a failure there ends the program before anything is announced.
  std::unique_ptr<standin::OAuthServer> oauth;
  if (!caFile.empty()) {
    try {
      oauth = std::make_unique<standin::OAuthServer>(caFile, oauthPort, pending, lifetime);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "tidewharf-standin: %s\n", e.what());
      return 1;
    }
  }

  httplib::Server srv;
  // Runs before routing, so no handler below checks the header itself. Handled ends the request
  // with the 401 that authorised() wrote; Unhandled lets it go on to its route.
  srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    return authorised(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                : httplib::Server::HandlerResponse::Handled;
  });

  srv.Get("/workflow/capabilities", [](const httplib::Request&, httplib::Response& res) {
    reply(res, json::Object{{"capabilities", json::Array{"research.web", "persona.panel", "report.markdown"}},
                            {"max_steps", 12}});
  });
  srv.Get("/workflow/recipes", [](const httplib::Request&, httplib::Response& res) {
    reply(res, json::Object{{"recipes", json::Array{json::Object{{"id", "recipe-1"}, {"goal", "Summarise a page"}}}}});
  });
  srv.Post("/workflow/plan", [](const httplib::Request& req, httplib::Response& res) {
    json::Value b = body(req);
    const json::Value* goal = b.find("goal");
    // A missing goal is echoed as null; the steps are the same for every goal.
    reply(res, json::Object{{"goal", goal ? *goal : json::Value()},
                            {"steps", json::Array{"gather sources", "evaluate with a persona panel", "write report"}}});
  });
  srv.Post("/workflow/run", [](const httplib::Request&, httplib::Response& res) {
    std::string id = nextID("job");
    std::lock_guard lock(mu);
    // The job is recorded before its id is sent, so a client's first status request finds it.
    polls[id] = 0;
    reply(res, json::Object{{"job_id", id}, {"status", "queued"}});
  });
  srv.Get(R"(/workflow/jobs/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    std::lock_guard lock(mu);
    // find() rather than [], which would add an unknown id as a new job instead of giving a 404.
    auto it = polls.find(id);
    if (it == polls.end()) return reply(res, json::Object{{"detail", "job not found"}}, 404);
    // Running for one poll, then done.
    std::string status = it->second++ < 1 ? "running" : "completed";
    reply(res, json::Object{{"job_id", id}, {"status", status}});
  });
  // Does not consult polls: any id gets this result, whether or not its job was started or has
  // completed. It reads no shared state, hence no lock.
  srv.Get(R"(/workflow/jobs/([^/]+)/result)", [](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    reply(res, json::Object{{"job_id", id},
                            {"summary", "Three sources agree; the panel preferred option B."},
                            {"artifact_url", "/workflow/jobs/" + id + "/artifacts/report.md"}});
  });
  srv.Get(R"(/workflow/jobs/([^/]+)/artifacts/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("# Report for " + std::string(req.matches[1]) + "\n\nOption B wins.\n", "text/markdown");
  });

  srv.Get("/persona-cohorts/status", [](const httplib::Request&, httplib::Response& res) {
    reply(res, json::Object{{"ready", true}, {"personas", 1200}});
  });
  srv.Get("/persona-cohorts/dimensions", [](const httplib::Request& req, httplib::Response& res) {
    reply(res, json::Object{{"query", req.get_param_value("query")},
                            {"dimensions", json::Array{"age group", "region", "income"}}});
  });
  srv.Post("/persona-cohorts/sample", [](const httplib::Request& req, httplib::Response& res) {
    reply(res, json::Object{{"request", body(req)}, {"personas", json::Array{"p-1", "p-2", "p-3"}}});
  });
  srv.Post("/persona-cohorts", [](const httplib::Request& req, httplib::Response& res) {
    std::string id = nextID("cohort");
    json::Value c = json::Object{{"cohort_id", id}, {"request", body(req)}};
    std::lock_guard lock(mu);
    cohorts[id] = c;
    reply(res, c);
  });
  srv.Get("/persona-cohorts", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    json::Array all;
    // Map order is the text order of the ids, not the order of creation: cohort-10 comes before
    // cohort-2.
    for (const auto& [id, c] : cohorts) all.push_back(c);
    reply(res, json::Object{{"cohorts", all}});
  });
  // This pattern also matches /persona-cohorts/status and /persona-cohorts/dimensions. httplib
  // takes the first matching route, so those two must stay registered above it.
  srv.Get(R"(/persona-cohorts/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auto it = cohorts.find(req.matches[1]);
    if (it == cohorts.end()) return reply(res, json::Object{{"detail", "cohort not found"}}, 404);
    reply(res, it->second);
  });
  srv.Post("/persona-sessions", [](const httplib::Request& req, httplib::Response& res) {
    std::string id = nextID("session");
    // turns starts as an empty array because the turns handler appends to it in place.
    json::Value s =
        json::Object{{"session_id", id}, {"request", body(req)}, {"turns", json::Array{}}, {"status", "open"}};
    std::lock_guard lock(mu);
    sessions[id] = s;
    reply(res, s);
  });
  srv.Get("/persona-sessions", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    json::Array all;
    for (const auto& [id, s] : sessions) all.push_back(s);
    reply(res, json::Object{{"sessions", all}});
  });
  srv.Get(R"(/persona-sessions/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auto it = sessions.find(req.matches[1]);
    if (it == sessions.end()) return reply(res, json::Object{{"detail", "session not found"}}, 404);
    reply(res, it->second);
  });
  srv.Post(R"(/persona-sessions/([^/]+)/turns)", [](const httplib::Request& req, httplib::Response& res) {
    // Held from the lookup to the reply, so that concurrent turns on one session cannot interleave
    // while its array grows.
    std::lock_guard lock(mu);
    auto it = sessions.find(req.matches[1]);
    if (it == sessions.end()) return reply(res, json::Object{{"detail", "session not found"}}, 404);
    json::Value b = body(req);
    const json::Value* msg = b.find("message");
    json::Value turn =
        json::Object{{"question", msg ? *msg : json::Value()}, {"answer", "As a panel we would choose option B."}};
    // Changes the stored session itself, so later GETs show the turn; the reply carries only the
    // new turn.
    it->second.asObject()["turns"].asArray().push_back(turn);
    reply(res, turn);
  });
  srv.Post(R"(/persona-sessions/([^/]+)/complete)", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auto it = sessions.find(req.matches[1]);
    if (it == sessions.end()) return reply(res, json::Object{{"detail", "session not found"}}, 404);
    // Overwrites "open" in the stored session. Completing twice gives the same reply, with all
    // turns so far.
    it->second.asObject()["status"] = "completed";
    reply(res, it->second);
  });

  // Added to the same server, so its requests pass the bearer check too.
  standin::addMCPEndpoint(srv);

  // Binding is kept apart from listening so that the actual port is known, and can be printed,
  // before the blocking call below.
  if (port == 0)
    port = srv.bind_to_any_port("127.0.0.1");
  else if (!srv.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "tidewharf-standin: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  // Started only once the main port is bound. Its line is printed first, so whoever waits for the
  // "listening" line already has both addresses.
  if (oauth) {
    oauth->start();
    std::printf("oauth on https://127.0.0.1:%d\n", oauth->port());
  }
  std::printf("listening on http://127.0.0.1:%d\n", port);
  // Output to a pipe is buffered and the next call blocks, so without the flush a parent process
  // would not see the ports.
  std::fflush(stdout);
  return srv.listen_after_bind() ? 0 : 1;
}
