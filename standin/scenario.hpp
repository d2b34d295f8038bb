#pragma once
// A scenario: what the stand-in answers instead of its canned replies, read
// from a JSON file at start (the format is in the man page,
// tidewharf-standin.1.scd). Loading checks the whole file, and reads every
// file it names, before anything listens, so a stand-in never serves half a
// scenario.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace standin {

// Which of the requests that match a rule it applies to: those after the
// first `after`, `times` of them (nullopt: every one).
struct Window {
  std::int64_t after = 0;
  std::optional<std::int64_t> times;

  // Whether the request counted as number `seen` (0 for the first) falls in.
  bool covers(std::int64_t seen) const { return seen >= after && (!times || seen - after < *times); }
};

// A workflow job, given to the runs in the order they are started.
struct ScriptedJob {
  // What each status poll answers, in turn; the last one repeats.
  std::vector<std::string> statuses;
  // The `error` member of a "failed" status reply; none: no such member.
  std::optional<json::Value> error;
  // The result reply as given; none: the canned one, whose artifact_url
  // names the artifact below.
  std::optional<json::Value> result;
  struct Artifact {
    std::string name;  // one path segment
    std::string contentType;
    std::string bytes;
  };
  // None: the canned report.
  std::optional<Artifact> artifact;
};

// A fault on the routes it matches, on either server.
struct Fault {
  std::string method;  // empty: any method
  std::string path;    // "*" matches any text within one segment
  Window window;
  std::chrono::milliseconds delay{0};
  // Close the connection without a reply (after the delay).
  bool close = false;
  // Answer with this status and body instead (0: answer as usual, after
  // the delay).
  int status = 0;
  std::string body;
  std::string contentType;

  // Whether a request of `method` to the decoded `path` matches.
  bool matches(std::string_view method, std::string_view path) const;
};

// The authorization server's script; what is absent keeps the flag's value
// or the default.
struct SignInScript {
  // Token polls answered "authorization_pending" or "slow_down", in turn,
  // before the outcome.
  std::optional<std::vector<std::string>> polls;
  // "approved", "access_denied" or "expired_token", with the description
  // of a refusal.
  std::optional<std::string> outcome;
  std::optional<std::string> description;
  std::optional<int> codeLifetime;   // expires_in of the device code
  std::optional<int> tokenLifetime;  // expires_in of an access token
  std::optional<bool> rotate;        // a new refresh token with each refresh
  // Refreshes answered before every later one is refused.
  std::optional<std::int64_t> refuseAfter;
};

// A remote MCP tool that fails instead of answering.
struct ToolFault {
  std::string tool;
  Window window;
  // Exactly one of: an isError result with this text, or a JSON-RPC error
  // object ({"code", "message"[, "data"]}).
  std::optional<std::string> errorResult;
  std::optional<json::Value> rpcError;
};

struct Scenario {
  std::vector<ScriptedJob> jobs;
  std::vector<Fault> faults;
  std::optional<SignInScript> signIn;
  std::vector<ToolFault> tools;
};

// A scenario file with a mistake; the message names the file, the place in
// it (line:column for a syntax error, a JSON pointer otherwise) and what
// was expected there: "s.json: /jobs/0/statuses/2: expected a non-empty
// string, found a number".
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the scenario in `path`; the files it names are read
// relative to the directory that holds it. Throws ScenarioError.
Scenario loadScenario(const std::string& path);

// The same for a text already read; `name` is how messages name the file.
Scenario parseScenario(std::string_view text, const std::string& name, const std::string& directory);

// The names of the remote MCP endpoint's tools, for the check of a
// scenario's tool faults.
const std::vector<std::string>& toolNames();

}  // namespace standin
