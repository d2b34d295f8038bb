/*
 * Runs the MCP server over in-memory input and output against a loopback HTTP service, and
 * compares reply lines, HTTP requests and single writes. A line is decoded and then dropped,
 * answered on the spot (ping, initialize, tools/list) or turned into one HTTP request whose reply
 * becomes the tool's result. Faults in the protocol come back as JSON-RPC errors, faults of a tool
 * as results with isError. Service pairs the scripted HTTP server with the client, small helpers
 * build request and reply lines, and special readers and writers reveal when replies are written
 * out.
 */
#include "mcp/server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "mcp/tools.hpp"
#include "platform/line_reader.hpp"
#include "support/expect_request.hpp"
#include "support/scripted_server.hpp"

namespace io = platform::io;
using testing_support::Recorded;
using testing_support::Reply;
using testing_support::ScriptedServer;

namespace {

// A loopback service and the one client of a serving run.
struct Service {
  // server is built before the body runs, which BaseURL needs, as it takes the address from it.
  explicit Service(ScriptedServer::Handler handler) : server(std::move(handler)) {
    config::Config cfg;
    cfg.BaseURL = server.url();
    cfg.Token = "secret-token";
    client = api::Client::New(cfg);
  }
  // Serves `input` to the end; the output.
  std::string serve(std::string input, const platform::Context& ctx = {}) {
    io::StringReader in(std::move(input));
    io::StringWriter out;
    // A new Server for each run, on the same client, so a test can serve several inputs through
    // one Service.
    mcp::Server::New(*client, in, out).Serve(ctx);
    return out.str();
  }

  // Stands before client because members are destroyed in reverse: the client is released while
  // its server is still there.
  ScriptedServer server;
  std::shared_ptr<api::Client> client;
};

Service answering(std::string body) {
  // The handler keeps a copy of body and ignores the request, so repeated requests get the same
  // reply.
  return Service([body](const Recorded&) { return testing_support::json(body); });
}

// All three arguments are pasted in as JSON text. A name may thus carry escapes of its own, and
// arguments can be of the wrong kind, such as [1]. nullopt leaves the member out, which the server
// treats differently from null: workflow.run then posts {} and not null.
std::string call(std::string_view name, std::optional<std::string_view> arguments, std::string_view id = "1") {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":)" +
                     "\"" + std::string(name) + "\"";
  if (arguments) line += ",\"arguments\":" + std::string(*arguments);
  return line + "}}\n";
}

std::string resultLine(std::string_view result, std::string_view id = "1") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" + std::string(result) + "}\n";
}

// messageJSON brings its own quotes and escapes. A failed tool is a result with isError, not a
// JSON-RPC error, so callers wrap this text in resultLine.
std::string failure(std::string_view messageJSON) {
  return R"({"content":[{"text":)" + std::string(messageJSON) + R"(,"type":"text"}],"isError":true})";
}

// Writes nothing; every write fails as a closed pipe does.
class ClosedPipe : public io::Writer {
 public:
  void write(std::string_view) override {
    // Counted before the throw, so failed attempts are what writes holds.
    ++writes;
    throw platform::Error("write /dev/stdout: broken pipe");
  }
  int writes = 0;
};

// Keeps each write apart.
class Recording : public io::Writer {
 public:
  void write(std::string_view data) override { writes.emplace_back(data); }
  std::string text() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::vector<std::string> writes;
};

// A peer that sends a line only once the reply to the one before has come:
// every read gives one line at most. Notes how many writes `out` had seen
// when each read was made.
class OneLineAtATime : public io::Reader {
 public:
  // out may be null, and then nothing is noted. When given, it must outlive the reader, which
  // keeps only the pointer.
  explicit OneLineAtATime(std::string text, const Recording* out = nullptr) : text_(std::move(text)), out_(out) {}
  // Hands out the text from pos_ up to and including the next newline, and never more, even if n
  // has room. With "a\nb" the reads give "a\n", "b" and then 0 bytes, which is the end. A line
  // longer than n takes several reads, since pos_ moves only by what was copied.
  std::size_t read(const platform::Context&, char* buf, std::size_t n) override {
    // Noted before any data is handed over, and for the read that finds the end as well.
    if (out_) writesBeforeRead.push_back(out_->writes.size());
    std::size_t end = text_.find('\n', pos_);
    end = end == std::string::npos ? text_.size() : end + 1;
    const std::size_t got = std::min(n, end - pos_);
    text_.copy(buf, got, pos_);
    pos_ += got;
    return got;
  }
  std::vector<std::size_t> writesBeforeRead;

 private:
  std::string text_;
  std::size_t pos_ = 0;
  const Recording* out_;
};

}  // namespace

// Each line is first served alone, then all of them in one run. Nothing here reaches the service,
// as the tool calls among the lines are dropped or refused before a request is made.
TEST(Server, AnswersEachRequestLineWithOneReplyLine) {
  Service service = answering("{}");
  // The same reply whatever version the client names: 1999-01-01 and a missing params both get
  // 2025-03-26.
  const std::string initialized =
      R"({"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"tidewharf","version":"0.3.0"}})";
  const std::string parseError = std::string(mcp::kParseErrorReply);
  struct Case {
    std::string line;
    std::string reply;  // "" for none
  };
  // Whether a decoded line gets a reply hangs on the id: without one even a tools/call is dropped,
  // while an id of null is answered. Method names are compared exactly, so Ping is not found.
  // Missing params, a list or a name of 7 give -32602, but params of null pass as an empty tool
  // name and fail as an unknown tool. For id 11 the arguments are refused before the null name is
  // looked up.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"
                                                      "\n"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"tidewharf.workflow.run"}})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":"x","method":"Ping"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}})"
       "\n"},
      {R"({"id":2,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})"
       "\n"},
      {R"({"id":3})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"
                      "\n"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       resultLine(initialized, "4")},
      {R"({"id":5,"method":"initialize"})", resultLine(initialized, "5")},
      {R"({"id":6,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid tool parameters"}})"
       "\n"},
      {R"({"id":7,"method":"tools/call","params":{"name":7}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid tool parameters"}})"
       "\n"},
      {R"({"id":8,"method":"tools/call","params":[]})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid tool parameters"}})"
       "\n"},
      {R"({"id":9,"method":"tools/call","params":{"name":"nope"}})",
       resultLine(failure(R"("unknown TideWharf tool \"nope\"")"), "9")},
      {R"({"id":10,"method":"tools/call","params":null})",
       resultLine(failure(R"("unknown TideWharf tool \"\"")"), "10")},
      {R"({"id":11,"method":"tools/call","params":{"name":null,"arguments":[1]}})",
       resultLine(failure(R"("invalid tool arguments: expected an object, found an array")"), "11")},
      {R"({"id":"a<b","method":"ping"})", R"({"jsonrpc":"2.0","id":"a\u003cb","result":{}})"
                                          "\n"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"
                                         "\n"},
      {R"({ "id" : { "k" : [1, 2] } , "method" : "ping" })", R"({"jsonrpc":"2.0","id":{"k":[1,2]},"result":{}})"
                                                             "\n"},
      {"{\"id\":12,\"method\":\"ping\"}\r", R"({"jsonrpc":"2.0","id":12,"result":{}})"
                                            "\n"},
      {"", ""},
      {" \t ", ""},
      {"\xC2\xA0\v\f", ""},
      {"null", ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", parseError},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", parseError},
      {R"("ping")", parseError},
      {"42", parseError},
      {"{\"id\":1,\"method\":\"ping\"} x", parseError},
      {"\xC2\xA0{\"id\":1,\"method\":\"ping\"}", parseError},
      {std::string(100000, '[') + std::string(100000, ']'), parseError},
      {std::string(100000, '{'), parseError},
      {"\xFF\xFE{", parseError},
      {std::string("{\"id\":1,\0\"method\":\"ping\"}", 25), parseError},
      {std::string(io::LineReader::kMaxBuffer - 1, '%'), parseError},
  };
  // One run for every line: replies must come in order, one per request.
  std::string input, want;
  // A no-break space makes a blank line on its own, yet in front of an object it is a parse error:
  // it is recognised when blank lines are skipped, not stripped before decoding. The line of
  // percent signs, one byte short of kMaxBuffer, is still read and answered.
  for (const auto& c : cases) {
    EXPECT_EQ(service.serve(c.line + "\n"), c.reply) << c.line.substr(0, 100);
    input += c.line + "\n";
    want += c.reply;
  }
  EXPECT_EQ(service.serve(input), want);
  EXPECT_TRUE(service.server.requests().empty());
}

// The reply is compared as one string, so the order of the tools, their wording and the order of
// schema members all count.
TEST(Server, ListsTheCatalogueExactly) {
  const std::string noArguments = R"({"additionalProperties":false,"properties":{},"type":"object"})";
  const std::string openObject = R"({"additionalProperties":true,"type":"object"})";
  const std::string jobID =
      R"({"additionalProperties":false,"properties":{"job_id":{"description":"Workflow job identifier","type":"string"}},"required":["job_id"],"type":"object"})";
  const std::string cohortID =
      R"({"additionalProperties":false,"properties":{"cohort_id":{"description":"Saved persona cohort identifier","type":"string"}},"required":["cohort_id"],"type":"object"})";
  const std::string sessionID =
      R"({"additionalProperties":false,"properties":{"session_id":{"description":"Interactive persona session identifier","type":"string"}},"required":["session_id"],"type":"object"})";
  const std::string dimensionSearch =
      R"({"additionalProperties":false,"properties":{"query":{"description":"Optional dimension-name search","type":"string"}},"type":"object"})";
  // The limits are there for the client to read. The server does not apply them itself: a
  // max_steps of 100 is posted unchanged in the request test below.
  const std::string plan =
      R"({"additionalProperties":false,"properties":{"goal":{"description":"Outcome to complete in user language","type":"string"},"inputs":{"description":"Named structured inputs","type":"object"},"max_steps":{"default":6,"maximum":8,"minimum":1,"type":"integer"},"reuse_recipe":{"default":true,"type":"boolean"}},"required":["goal"],"type":"object"})";
  const std::string run =
      R"({"additionalProperties":false,"properties":{"goal":{"description":"Outcome to complete in user language","type":"string"},"inputs":{"description":"Named structured inputs","type":"object"},"max_duration_seconds":{"default":780,"maximum":840,"minimum":15,"type":"integer"},"max_steps":{"default":6,"maximum":8,"minimum":1,"type":"integer"},"reuse_recipe":{"default":true,"type":"boolean"},"save_recipe":{"default":true,"type":"boolean"},"workflow":{"description":"Optional reviewed tidewharf.workflow.v1 plan","type":"object"}},"required":["goal"],"type":"object"})";
  const std::string sample =
      R"({"additionalProperties":false,"properties":{"dimension_filters":{"additionalProperties":{"items":{"type":"string"},"type":"array"},"type":"object"},"sample_size":{"maximum":25,"minimum":1,"type":"integer"},"seed":{"type":"integer"},"stratify_fields":{"items":{"type":"string"},"type":"array"}},"type":"object"})";
  const std::string sessionTurn =
      R"({"additionalProperties":false,"properties":{"message":{"description":"Follow-up question","type":"string"},"metadata":{"type":"object"},"session_id":{"description":"Interactive persona session identifier","type":"string"}},"required":["session_id","message"],"type":"object"})";
  struct Tool {
    std::string name, description, schema;
  };
  const std::vector<Tool> catalogue = {
      {"tidewharf.workflow.capabilities", "List the live allowlisted TideWharf workflow capabilities and schemas.",
       noArguments},
      {"tidewharf.workflow.plan",
       "Generate or reuse a validated workflow plan without executing it. Use before consequential or ambiguous "
       "work.",
       plan},
      {"tidewharf.workflow.run", "Submit an outcome for deterministic execution across one or more TideWharf modules.",
       run},
      {"tidewharf.workflow.status", "Get workflow status, step outputs, and errors.", jobID},
      {"tidewharf.workflow.result", "Get the final structured result for a completed workflow.", jobID},
      {"tidewharf.workflow.recipes", "List successful reusable workflows scoped to the authenticated tenant and user.",
       noArguments},
      {"tidewharf.persona.catalog.status", "Check whether the Persona 1M catalogue is available.", noArguments},
      {"tidewharf.persona.catalog.dimensions",
       "Discover valid Persona 1M filter dimensions and allowed values before sampling. Never invent filter names or "
       "values.",
       dimensionSearch},
      {"tidewharf.persona.sample",
       "Preview a deterministic candidate panel from validated Persona 1M filters. Refine it with the user before "
       "saving a cohort.",
       sample},
      {"tidewharf.persona.cohort.create",
       "Save an immutable JWT-scoped persona cohort after the user confirms the panel.", openObject},
      {"tidewharf.persona.cohort.get", "Get a saved persona cohort.", cohortID},
      {"tidewharf.persona.cohort.list", "List saved persona cohorts for the authenticated tenant and user.",
       noArguments},
      {"tidewharf.persona.session.create",
       "Start a persistent interactive persona study from a confirmed cohort or explicit personas.", openObject},
      {"tidewharf.persona.session.get", "Get an interactive persona session including its turn history.", sessionID},
      {"tidewharf.persona.session.list", "List interactive persona sessions for the authenticated tenant and user.",
       noArguments},
      {"tidewharf.persona.session.turn",
       "Ask a follow-up question to every persona in an active session while preserving history.", sessionTurn},
      {"tidewharf.persona.session.complete", "Mark an interactive persona session complete.", sessionID},
  };
  std::string list = R"({"tools":[)";
  for (const auto& t : catalogue) {
    // A comma goes before every entry but the first: only then does the text still end with the
    // opening bracket, as an entry ends with a brace.
    if (list.back() != '[') list += ',';
    // name, description and inputSchema come in this order, not sorted as the schema members are.
    // The texts are pasted unescaped, so a description with a quote or an angle bracket would need
    // its JSON form in the table.
    list += R"({"name":")" + t.name + R"(","description":")" + t.description + R"(","inputSchema":)" + t.schema + "}";
  }
  list += "]}";

  Service service = answering("{}");
  EXPECT_EQ(service.serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                          "\n"),
            resultLine(list));
  // Checks the table behind the reply too: 6 workflow tools, 3 for the persona catalogue and
  // sampling, 3 for cohorts and 5 for sessions.
  EXPECT_EQ(mcp::tools().size(), 17u);
}

TEST(Server, EachToolSendsItsOneRequest) {
  struct Case {
    std::string name;
    std::optional<std::string> arguments;  // nullopt: no arguments member
    std::string method, target;
    std::optional<std::string> body;  // nullopt: no body and no Content-Type
  };
  // Bodies are parsed and written again: members are sorted, 1.0 becomes 1, the last of a repeated
  // member counts, and 12345678901234567890 becomes 12345678901234567000 because it passes through
  // a double. In a path a space becomes %20 while %2F stays as it is; in a query a space becomes +
  // and an ampersand %26. A query that is empty or not a string is left out. session.turn takes
  // session_id for the path and removes it from the body; session.complete sends no body at all.
  const std::vector<Case> cases = {
      {"tidewharf.workflow.capabilities", R"({"x":1})", "GET", "/workflow/capabilities", std::nullopt},
      {"tidewharf.workflow.plan", R"({"goal":"g","max_steps":100})", "POST", "/workflow/plan",
       R"({"goal":"g","max_steps":100})"},
      {"tidewharf.workflow.plan", R"({"z":{"b":1.0,"a":"<&>"},"goal":"g","big":12345678901234567890})", "POST",
       "/workflow/plan", R"({"big":12345678901234567000,"goal":"g","z":{"a":"\u003c\u0026\u003e","b":1}})"},
      {"tidewharf.workflow.run", std::nullopt, "POST", "/workflow/run", "{}"},
      {"tidewharf.workflow.run", "null", "POST", "/workflow/run", "null"},
      {"tidewharf.workflow.run", R"({"goal":"g","goal":"h"})", "POST", "/workflow/run", R"({"goal":"h"})"},
      {"tidewharf.workflow.status", R"({"job_id":"j1","other":2})", "GET", "/workflow/jobs/j1", std::nullopt},
      {"tidewharf.workflow.status", R"({"job_id":"j 1"})", "GET", "/workflow/jobs/j%201", std::nullopt},
      {"tidewharf.workflow.status", R"({"job_id":"..."})", "GET", "/workflow/jobs/...", std::nullopt},
      {"tidewharf.workflow.status", R"({"job_id":".a"})", "GET", "/workflow/jobs/.a", std::nullopt},
      {"tidewharf.workflow.status", R"({"job_id":"%2F"})", "GET", "/workflow/jobs/%2F", std::nullopt},
      {"tidewharf.workflow.result", R"({"job_id":"j1"})", "GET", "/workflow/jobs/j1/result", std::nullopt},
      {"tidewharf.workflow.recipes", std::nullopt, "GET", "/workflow/recipes", std::nullopt},
      {"tidewharf.persona.catalog.status", "{}", "GET", "/persona-cohorts/status", std::nullopt},
      {"tidewharf.persona.catalog.dimensions", R"({"query":"age group"})", "GET",
       "/persona-cohorts/dimensions?query=age+group", std::nullopt},
      {"tidewharf.persona.catalog.dimensions", R"({"query":"a&b=c/é~"})", "GET",
       "/persona-cohorts/dimensions?query=a%26b%3Dc%2F%C3%A9~", std::nullopt},
      {"tidewharf.persona.catalog.dimensions", R"({"query":5})", "GET", "/persona-cohorts/dimensions", std::nullopt},
      {"tidewharf.persona.catalog.dimensions", R"({"query":""})", "GET", "/persona-cohorts/dimensions", std::nullopt},
      {"tidewharf.persona.catalog.dimensions", "null", "GET", "/persona-cohorts/dimensions", std::nullopt},
      {"tidewharf.persona.sample", R"({"sample_size":3,"dimension_filters":{"age":["18-24"]}})", "POST",
       "/persona-cohorts/sample", R"({"dimension_filters":{"age":["18-24"]},"sample_size":3})"},
      {"tidewharf.persona.cohort.create", R"({"name":"c"})", "POST", "/persona-cohorts", R"({"name":"c"})"},
      {"tidewharf.persona.cohort.get", R"({"cohort_id":"c1"})", "GET", "/persona-cohorts/c1", std::nullopt},
      {"tidewharf.persona.cohort.list", std::nullopt, "GET", "/persona-cohorts", std::nullopt},
      {"tidewharf.persona.session.create", R"({"cohort_id":"c1"})", "POST", "/persona-sessions",
       R"({"cohort_id":"c1"})"},
      {"tidewharf.persona.session.get", R"({"session_id":"s1"})", "GET", "/persona-sessions/s1", std::nullopt},
      {"tidewharf.persona.session.list", std::nullopt, "GET", "/persona-sessions", std::nullopt},
      {"tidewharf.persona.session.turn", R"({"session_id":"s1","message":"hi"})", "POST", "/persona-sessions/s1/turns",
       R"({"message":"hi"})"},
      {"tidewharf.persona.session.turn", R"({"metadata":{"k":1},"session_id":"s1","message":"hi","x":null})", "POST",
       "/persona-sessions/s1/turns", R"({"message":"hi","metadata":{"k":1},"x":null})"},
      {"tidewharf.persona.session.turn", R"({"session_id":"s0","session_id":"s1"})", "POST",
       "/persona-sessions/s1/turns", "{}"},
      {"tidewharf.persona.session.turn", R"({"a":1,"session_id":"s1"})", "POST", "/persona-sessions/s1/turns",
       R"({"a":1})"},
      {"tidewharf.persona.session.complete", R"({"session_id":"s1","note":"x"})", "POST",
       "/persona-sessions/s1/complete", std::nullopt},
  };
  const std::string reply = R"({"ok":true})";
  // The reply appears twice: as a string in text, with its quotes escaped, and as an object in
  // structuredContent.
  const std::string want =
      resultLine(R"({"content":[{"text":"{\"ok\":true}","type":"text"}],"structuredContent":)" + reply + "}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arguments.value_or("(none)"));
    Service service = answering(reply);
    EXPECT_EQ(service.serve(call(c.name, c.arguments)), want);
    const auto got = service.server.requests();
    ASSERT_EQ(got.size(), 1u);
    testing_support::expectRequest(got[0], c.method, c.target, c.body);
    EXPECT_EQ(got[0].header("Authorization"), "Bearer secret-token");
    // Tool calls ask the service for plain JSON alone; no event stream is offered.
    EXPECT_EQ(got[0].header("Accept"), "application/json");
  }
}

// A refusal is a tool failure under the request's own id, and the service must not have seen a
// request. An identifier becomes part of a path, so a/b, a?b or a#b would change which resource is
// named.
TEST(Server, RefusesBadArgumentsAndUnsafeIdentifiersBeforeSending) {
  struct Case {
    std::string name;
    std::string arguments;
    std::string message;  // as a JSON string
  };
  const std::string jobRequired = R"("job_id is required and must be a safe identifier")";
  const std::string sessionRequired = R"("session_id is required and must be a safe identifier")";
  // Arguments must be an object before the name is looked up, so no.such.tool with [1] reports the
  // arguments. %2E%2e is refused as it decodes to two dots. Names match exactly, so another case
  // or a trailing blank is unknown. In {"goal":1e400} the number starts after 8 bytes, hence
  // offset 8. The last name decodes to x, a NUL, a quote and y, which the message shows as \x00
  // and a quote with a backslash.
  const std::vector<Case> cases = {
      {"tidewharf.workflow.status", R"({"job_id":"a/b"})", jobRequired},
      {"tidewharf.workflow.status", R"({"job_id":"a?b"})", jobRequired},
      {"tidewharf.workflow.status", R"({"job_id":"a#b"})", jobRequired},
      {"tidewharf.workflow.status", R"({"job_id":42})", jobRequired},
      {"tidewharf.workflow.status", R"({"job_id":""})", jobRequired},
      {"tidewharf.workflow.status", R"({"job_id":null})", jobRequired},
      {"tidewharf.workflow.status", R"({"job_id":["j1"]})", jobRequired},
      {"tidewharf.workflow.status", "{}", jobRequired},
      {"tidewharf.workflow.status", "null", jobRequired},
      {"tidewharf.workflow.result", R"({"job_id":"../x/"})", jobRequired},
      // A dot segment would name another resource once the path is resolved.
      {"tidewharf.workflow.result", R"({"job_id":".."})", jobRequired},
      {"tidewharf.workflow.status", R"({"job_id":"."})", jobRequired},
      {"tidewharf.persona.session.complete", R"({"session_id":".."})", sessionRequired},
      {"tidewharf.persona.session.complete", R"({"session_id":"%2E%2e"})", sessionRequired},
      {"tidewharf.persona.cohort.get", R"({"cohort_id":"/"})",
       R"("cohort_id is required and must be a safe identifier")"},
      {"tidewharf.persona.session.get", R"({"session_id":"s?x=1"})", sessionRequired},
      {"tidewharf.persona.session.turn", R"({"message":"hi"})", sessionRequired},
      {"tidewharf.persona.session.turn", R"({"session_id":"s/1","message":"hi"})", sessionRequired},
      {"tidewharf.persona.session.complete", R"({"session_id":"#"})", sessionRequired},
      {"tidewharf.persona.session.complete", "null", sessionRequired},
      {"tidewharf.workflow.run", "[1]", R"("invalid tool arguments: expected an object, found an array")"},
      {"no.such.tool", "[1]", R"("invalid tool arguments: expected an object, found an array")"},
      {"tidewharf.workflow.run", R"("goal")", R"("invalid tool arguments: expected an object, found a string")"},
      {"tidewharf.workflow.run", "7", R"("invalid tool arguments: expected an object, found a number")"},
      {"tidewharf.workflow.run", "false", R"("invalid tool arguments: expected an object, found a boolean")"},
      {"tidewharf.workflow.run", R"({"goal":1e400})",
       R"("invalid tool arguments: number 1e400 is out of range at offset 8")"},
      {"TideWharf.workflow.run", "{}", R"("unknown TideWharf tool \"TideWharf.workflow.run\"")"},
      {"tidewharf.workflow.run ", "{}", R"("unknown TideWharf tool \"tidewharf.workflow.run \"")"},
      {"x\\u0000\\\"y", "{}", R"("unknown TideWharf tool \"x\\x00\\\"y\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arguments);
    Service service = answering("{}");
    EXPECT_EQ(service.serve(call(c.name, c.arguments)), resultLine(failure(c.message)));
    // Checked besides the message, because a request could have gone out before the refusal.
    EXPECT_TRUE(service.server.requests().empty());
  }
}

// The text keeps the service's body as it was, while structuredContent is parsed and written
// again, so the two can differ.
TEST(Server, CarriesTheReplyAsTextAndAnObjectReplyAsStructuredContent) {
  struct Case {
    Reply reply;
    std::string result;
  };
  auto ok = [](std::string body, int status = 200) { return testing_support::json(std::move(body), status); };
  // Leaves the result's last brace open: a case adds structuredContent and the brace, or the brace
  // alone when the reply is not an object.
  auto text = [](std::string_view json) {
    return R"({"content":[{"text":)" + std::string(json) + R"(,"type":"text"}])";
  };
  // In the second case text still has 1.0 and 1E2, while structuredContent has 1 and 100, sorted
  // members and the big number rounded to 12345678901234567000. A number beyond the range of a
  // double, such as 1e400, becomes null here, whereas in tool arguments it is refused. For a
  // failed status a detail member is shown alone, "Not found" with its quotes; without one the
  // body is shown whole.
  const std::vector<Case> cases = {
      {ok(R"({"b":1,"a":[true,null]})"),
       text(R"("{\"b\":1,\"a\":[true,null]}")") + R"(,"structuredContent":{"a":[true,null],"b":1}})"},
      {ok(" {\"x\":\"<&>\",\"n\":1.0,\"e\":1E2,\"big\":12345678901234567890,\"u\":\"\\u00e9\"}\n"),
       text(
           R"(" {\"x\":\"\u003c\u0026\u003e\",\"n\":1.0,\"e\":1E2,\"big\":12345678901234567890,\"u\":\"\\u00e9\"}\n")") +
           R"(,"structuredContent":{"big":12345678901234567000,"e":100,"n":1,"u":"é","x":"\u003c\u0026\u003e"}})"},
      {ok(R"({"a":1e400,"b":2,"c":[-1e999]})"),
       text(R"("{\"a\":1e400,\"b\":2,\"c\":[-1e999]}")") + R"(,"structuredContent":{"a":null,"b":2,"c":[null]}})"},
      {ok(R"({"k":1,"k":2})"), text(R"("{\"k\":1,\"k\":2}")") + R"(,"structuredContent":{"k":2}})"},
      {ok("{}"), text(R"("{}")") + R"(,"structuredContent":{}})"},
      // Only an object goes into structuredContent.
      {ok(R"([{"id":"c1"},{"id":"c2"}])"), text(R"("[{\"id\":\"c1\"},{\"id\":\"c2\"}]")") + "}"},
      {ok("[]"), text(R"("[]")") + "}"},
      {ok("1e400"), text(R"("1e400")") + "}"},
      {ok(R"("done")"), text(R"("\"done\"")") + "}"},
      {ok("3"), text(R"("3")") + "}"},
      {ok("null"), text(R"("null")") + "}"},
      {ok("true"), text(R"("true")") + "}"},
      // Failures of the service are the tool's answer.
      {ok(R"({"detail":"Not found"})", 404), failure(R"("TideWharf returned HTTP 404: \"Not found\"")")},
      {ok(R"({"error":"boom"})", 500), failure(R"("TideWharf returned HTTP 500: {\"error\":\"boom\"}")")},
      // The whole message, a NUL of the body included, escaped by the writer.
      {ok(std::string("line1\0line2", 11), 500), failure(R"("TideWharf returned HTTP 500: line1\u0000line2")")},
      {Reply{200, "text/html", "<html>", {}, -1, false},
       failure(R"x("TideWharf returned a non-JSON response (text/html)")x")},
      {Reply{200, "", "", {}, -1, false}, failure(R"x("TideWharf returned a non-JSON response ()")x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    Service service([&](const Recorded&) { return c.reply; });
    EXPECT_EQ(service.serve(call("tidewharf.workflow.recipes", std::nullopt)), resultLine(c.result));
  }
}

TEST(Server, ConsecutiveToolCallsShareOneConnection) {
  Service service = answering(R"({"ok":true})");
  std::string input;
  for (int i = 0; i < 5; ++i) {
    // Gives {"job_id":"j0"} with id 0, then j1 with id 1 and so on, so the order of the requests
    // can be read from their paths. The ping after it checks that answering on the spot does not
    // cost the connection.
    input += call("tidewharf.workflow.status", R"({"job_id":"j)" + std::to_string(i) + "\"}", std::to_string(i));
    input += R"({"id":"p","method":"ping"})"
             "\n";
  }
  const std::string out = service.serve(input);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10);
  const auto got = service.server.requests();
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].target, "/workflow/jobs/j" + std::to_string(i));
    // The requests came over the first connection, and the total below shows that no second one
    // was opened.
    EXPECT_EQ(got[i].connection, 1);
  }
  EXPECT_EQ(service.server.connections(), 1);
}

TEST(Server, AfterCancellationToolCallsFailAndServingGoesOn) {
  Service service = answering("{}");
  std::stop_source source;
  // Stopped before serving begins: a tool call fails since it needs the service, while reading and
  // ping do not heed the context.
  source.request_stop();
  const std::string input = call("tidewharf.workflow.recipes", std::nullopt, "1") +
                            R"({"id":2,"method":"ping"})"
                            "\n" +
                            call("tidewharf.persona.cohort.list", "{}", "3");
  // Cancellation is reported as a tool failure with isError, and each reply keeps its own id.
  EXPECT_EQ(service.serve(input, platform::Context(source.get_token())),
            resultLine(failure(R"("context canceled")"), "1") + resultLine("{}", "2") +
                resultLine(failure(R"("context canceled")"), "3"));
  EXPECT_TRUE(service.server.requests().empty());
}

// A write that holds only parse-error replies may fail without ending the run. If it also holds
// the reply to a request, the writer's exception leaves Serve.
TEST(Server, AFailedReplyWriteEndsServingButAFailedParseErrorReplyDoesNot) {
  Service service = answering("{}");
  const std::string ping = R"({"id":1,"method":"ping"})"
                           "\n";
  struct Case {
    std::string input;
    bool fails;
    std::size_t requests;  // the service's, by the end
    // Writes tried when all lines come in one read, and when they come
    // one at a time: nothing is written after the first failed reply.
    int writesAtOnce, writesInLockStep;
  };
  // In the first case both errors share one write when read together, hence 1 against 2, and
  // serving ends normally. In the second, read together, the lost write also holds a ping's reply
  // and is fatal; one by one, the error's write is forgiven and the first ping's is the second and
  // last. In the fourth, the error is written before the tool call, which then runs, and its reply
  // fails: 2 writes either way and 1 request.
  const std::vector<Case> cases = {
      {"garbage\n[]\n", false, 0, 1, 2},
      {"garbage\n" + ping + ping, true, 0, 1, 2},
      // The failed reply ends serving before the tool call is carried out.
      {ping + call("tidewharf.workflow.recipes", std::nullopt, "2"), true, 0, 1, 1},
      {"garbage\n" + call("tidewharf.workflow.recipes", std::nullopt, "2") + "garbage\n", true, 1, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (bool lockStep : {false, true}) {
      // Fresh streams for each way of reading, since a run uses them up.
      io::StringReader whole(c.input);
      OneLineAtATime lines(c.input);
      ClosedPipe out;
      const std::size_t before = service.server.requests().size();
      try {
        // The cast gives both sides of the conditional the common type io::Reader; the two reader
        // classes have no other relation.
        mcp::Server::New(*service.client, lockStep ? static_cast<io::Reader&>(lines) : whole, out).Serve({});
        EXPECT_FALSE(c.fails);
      } catch (const platform::Error& e) {
        EXPECT_TRUE(c.fails);
        EXPECT_STREQ(e.what(), "write /dev/stdout: broken pipe");
      }
      EXPECT_EQ(service.server.requests().size() - before, c.requests);
      EXPECT_EQ(out.writes, lockStep ? c.writesInLockStep : c.writesAtOnce);
    }
  }
}

// Replies are held back while complete lines are left from the last read, and written out before
// anything that waits: another read or a tool call.
TEST(Server, RepliesToRequestsAlreadyReadGoOutTogether) {
  Service service = answering(R"({"ok":true})");
  const std::string ping = R"({"id":1,"method":"ping"})"
                           "\n";
  const std::string pong = resultLine("{}");
  const std::string called =
      resultLine(R"({"content":[{"text":"{\"ok\":true}","type":"text"}],"structuredContent":{"ok":true}})", "2");
  // Eight lines, of which the fourth has no id and gets no reply, so want holds seven replies.
  const std::string input = ping + "garbage\n" + ping +
                            R"({"method":"ping"})"
                            "\n" +
                            ping + call("tidewharf.workflow.recipes", std::nullopt, "2") + ping + ping;
  const std::string want = pong + std::string(mcp::kParseErrorReply) + pong + pong + called + pong + pong;

  // All lines at once: one write before the tool call (which waits on the
  // service), and one for the replies after it.
  Recording all;
  io::StringReader whole(input);
  mcp::Server::New(*service.client, whole, all).Serve({});
  EXPECT_EQ(all.text(), want);
  // The first write holds the four replies before the tool call; the second begins with the call's
  // own reply and is completed by two pings.
  EXPECT_EQ(all.writes,
            (std::vector<std::string>{pong + std::string(mcp::kParseErrorReply) + pong + pong, called + pong + pong}));

  // A line at a time: every reply goes out before the next line is read.
  Recording each;
  OneLineAtATime lines(input, &each);
  mcp::Server::New(*service.client, lines, each).Serve({});
  EXPECT_EQ(each.text(), want);
  EXPECT_EQ(each.writes.size(), 7u);
  // Nine reads for eight lines, the last finding the end. The count rises by one with each reply;
  // 3 stands twice because the line without an id was read in between and wrote nothing.
  EXPECT_EQ(lines.writesBeforeRead, (std::vector<std::size_t>{0, 1, 2, 3, 3, 4, 5, 6, 7}));
}

TEST(Server, ALineTooLongEndsServingAfterTheLinesBeforeIt) {
  Service service = answering("{}");
  // kMaxBuffer blanks are one byte more than the longest line allowed. A shorter line of blanks
  // would be skipped, so the length alone causes the exception.
  io::StringReader in("{\"id\":1,\"method\":\"ping\"}\n" + std::string(io::LineReader::kMaxBuffer, ' ') +
                      "\n{\"id\":2,\"method\":\"ping\"}\n");
  io::StringWriter out;
  EXPECT_THROW(mcp::Server::New(*service.client, in, out).Serve({}), io::LineTooLong);
  // The reply already made is not lost with the exception, and the request after the long line
  // gets none.
  EXPECT_EQ(out.str(), resultLine("{}"));
}
