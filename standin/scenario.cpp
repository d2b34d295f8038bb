/*
 * Turns the JSON text of a scenario into a Scenario, or throws ScenarioError at the first mistake
 * found. loadScenario reads the file and hands its text to parseScenario, which parses it and
 * walks the tree with one function for each kind of entry. These functions share a Checker, which
 * tests values and words the complaints, and pass down a Place that grows by a step with each
 * descent, so that a complaint points at the value at fault. Artifact files are read during the
 * walk, so the finished Scenario holds their bytes. Fault::matches stands apart from the parsing:
 * it tests one request against a fault's method and path pattern.
 */
#include "scenario.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>

#include "base64.hpp"
#include "platform/error.hpp"
#include "platform/io.hpp"

namespace standin {

namespace {

// One hour, the longest delay a fault may ask for.
constexpr std::int64_t kMaxDelayMs = 3'600'000;
// The largest 32-bit signed integer. Values checked against it fit an int, so the casts below lose
// nothing, and a double holds it exactly.
constexpr std::int64_t kMaxInt = 2'147'483'647;

// A place in the scenario as a JSON pointer (RFC 6901).
struct Place {
  std::string pointer;

  Place operator/(std::string_view key) const {
    std::string p = pointer + "/";
    // Each character is replaced once, in a single pass, so the "~" of a fresh "~1" is not escaped
    // again: the key "a/b" below /jobs gives /jobs/a~1b.
    for (char c : key) p += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return {p};
  }
  // Array elements count from 0, as JSON pointers do; digits need no escaping.
  Place operator/(std::size_t index) const { return {pointer + "/" + std::to_string(index)}; }
  // The pointer of the whole document is the empty string, which would leave a hole in the
  // message.
  std::string shown() const { return pointer.empty() ? "top level" : pointer; }
};

// Checks the values of one file; every complaint names the file and place.
class Checker {
 public:
  // An empty `directory` leaves relative file names to the working directory of the process.
  Checker(std::string name, std::string directory) : name_(std::move(name)), directory_(std::move(directory)) {}

  // Never returns, so callers test for a missing member, call this and then use the pointer
  // without an else branch.
  [[noreturn]] void fail(const Place& at, const std::string& what) const {
    throw ScenarioError(name_ + ": " + at.shown() + ": " + what);
  }
  // Names the kind of the value found, not the value; checks that want to show the value word
  // their own message and call fail().
  [[noreturn]] void expected(const Place& at, const std::string& what, const json::Value& found) const {
    fail(at, "expected " + what + ", found " + std::string(json::describe(found.kind())));
  }

  // The object at `at`, refused when it has a member not in `known`.
  const json::Object& object(const Place& at, const json::Value& v, std::initializer_list<std::string_view> known,
                             const std::string& what) const {
    if (!v.isObject()) expected(at, what, v);
    for (const auto& [key, member] : v.asObject()) {
      // A member outside the list is refused, not skipped, so that a slip such as "time" for
      // "times" is reported instead of quietly changing what the scenario does.
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      std::string list;
      for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
      fail(at / key, "unknown member; expected one of " + list);
    }
    // The reference points into the parsed tree, so it is good only while the root value in
    // parseScenario lives.
    return v.asObject();
  }

  const json::Array& array(const Place& at, const json::Value& v, const std::string& what) const {
    if (!v.isArray()) expected(at, what, v);
    return v.asArray();
  }

  const std::string& text(const Place& at, const json::Value& v, const std::string& what = "a non-empty string") const {
    // An empty string is refused with the same message as a value of another kind. Callers for
    // which empty text is valid test isString() themselves.
    if (!v.isString() || v.asString().empty()) expected(at, what, v);
    return v.asString();
  }

  bool boolean(const Place& at, const json::Value& v) const {
    if (!v.isBool()) expected(at, "true or false", v);
    return v.asBool();
  }

  std::int64_t integer(const Place& at, const json::Value& v, std::int64_t min, std::int64_t max) const {
    const std::string what = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    if (!v.isNumber()) expected(at, what, v);
    const double d = v.asNumber();
    // Checked as a double before the cast, since casting a value that the integer type cannot hold
    // is undefined. The floor test refuses 1.5, while 3e2 passes as 300.
    if (std::floor(d) != d || d < static_cast<double>(min) || d > static_cast<double>(max))
      fail(at, "expected " + what + ", found " + json::write(v));
    return static_cast<std::int64_t>(d);
  }

  // `o` is the entry that holds "after" and "times" beside its other members, so the caller must
  // list both as known. With after 2 and times 3 the window covers the requests numbered 2, 3 and
  // 4, counted from 0. A `times` of 0 is refused, as such a rule would never apply.
  Window window(const Place& at, const json::Object& o) const {
    Window w;
    if (auto it = o.find("after"); it != o.end()) w.after = integer(at / "after", it->second, 0, kMaxInt);
    if (auto it = o.find("times"); it != o.end()) w.times = integer(at / "times", it->second, 1, kMaxInt);
    return w;
  }

  std::string readFile(const Place& at, const std::string& file) const {
    std::filesystem::path p(file);
    // Names are relative to the scenario's directory, so the scenario works from whatever
    // directory the program is started in; an absolute name is used as it stands.
    if (p.is_relative() && !directory_.empty()) p = std::filesystem::path(directory_) / p;
    try {
      return platform::io::readFile(p.string());
    } catch (const platform::Error& e) {
      // Turned into a ScenarioError, so that callers have one type to catch and the message also
      // tells which member named the file.
      fail(at, std::string("cannot read the file: ") + e.what());
    }
  }

 private:
  std::string name_;
  std::string directory_;
};

// Null when the key is absent. A member written as JSON null is present and gives a pointer to
// that null, so "error": null counts as given.
const json::Value* member(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// Exactly one of `keys` is present in `o`; its key.
std::string_view oneOf(const Checker& c, const Place& at, const json::Object& o,
                       std::initializer_list<std::string_view> keys) {
  std::vector<std::string_view> present;
  for (std::string_view k : keys)
    if (o.contains(k)) present.push_back(k);
  std::string list;
  for (std::string_view k : keys) list += (list.empty() ? "" : ", ") + std::string(k);
  // None and several are refused alike, with the whole list in the message.
  if (present.size() != 1) c.fail(at, "expected exactly one of " + list);
  // The view is one of the caller's keys, not a copy; the callers here pass string literals, so it
  // stays valid after `present` is gone.
  return present.front();
}

// Builds the artifact with its bytes in memory, whichever of the three sources they come from.
ScriptedJob::Artifact artifact(const Checker& c, const Place& at, const json::Value& v) {
  const json::Object& o = c.object(at, v, {"name", "text", "base64", "file", "content_type"}, "an object");
  ScriptedJob::Artifact a;
  const json::Value* name = member(o, "name");
  if (name == nullptr) c.fail(at, "expected a member \"name\" (the artifact's file name)");
  a.name = c.text(at / "name", *name, "a file name without \"/\"");
  // The name becomes the last segment of the artifact's URL. A slash would split it in two, and
  // clients may resolve "." and ".." away before they send the request.
  if (a.name.find('/') != std::string::npos || a.name == "." || a.name == "..")
    c.fail(at / "name", "expected a file name without \"/\", found \"" + a.name + "\"");
  const std::string_view source = oneOf(c, at, o, {"text", "base64", "file"});
  // Cannot miss: oneOf() has just established that this key is present.
  const json::Value& given = o.at(std::string(source));
  if (source == "text") {
    // Not checked with text(), because an empty artifact is allowed.
    if (!given.isString()) c.expected(at / "text", "a string", given);
    a.bytes = given.asString();
  } else if (source == "base64") {
    if (!given.isString()) c.expected(at / "base64", "a string in base64", given);
    auto bytes = decodeBase64(given.asString());
    if (!bytes) c.fail(at / "base64", "expected a string in base64 (RFC 4648, with padding)");
    a.bytes = std::move(*bytes);
  } else {
    // The name is checked before the read, so an empty one is refused as a value and never reaches
    // the file system.
    a.bytes = c.readFile(at / "file", c.text(at / "file", given, "a file name"));
  }
  a.contentType = "application/octet-stream";
  if (const json::Value* type = member(o, "content_type")) a.contentType = c.text(at / "content_type", *type);
  return a;
}

ScriptedJob job(const Checker& c, const Place& at, const json::Value& v) {
  const json::Object& o = c.object(at, v, {"statuses", "error", "result", "artifact"}, "an object (a job)");
  ScriptedJob j;
  const json::Value* statuses = member(o, "statuses");
  if (statuses == nullptr) c.fail(at, "expected a member \"statuses\" (the status of each poll, in turn)");
  const json::Array& list = c.array(at / "statuses", *statuses, "a non-empty array of statuses");
  // The status route takes the last entry at size() - 1 once the list is used up, which an empty
  // list would break.
  if (list.empty()) c.fail(at / "statuses", "expected a non-empty array of statuses");
  // The words themselves are not checked, so a scenario can also answer a status that the program
  // does not know.
  for (std::size_t i = 0; i < list.size(); ++i) j.statuses.push_back(c.text(at / "statuses" / i, list[i]));
  // Error and result may be JSON of any kind and are copied unchanged.
  if (const json::Value* error = member(o, "error")) j.error = *error;
  if (const json::Value* result = member(o, "result")) j.result = *result;
  if (const json::Value* a = member(o, "artifact")) j.artifact = artifact(c, at / "artifact", *a);
  return j;
}

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

Fault fault(const Checker& c, const Place& at, const json::Value& v) {
  const json::Object& o = c.object(
      at, v, {"method", "path", "after", "times", "delay_ms", "close", "status", "body", "content_type"}, "an object");
  Fault f;
  if (const json::Value* method = member(o, "method")) {
    f.method = c.text(at / "method", *method, "an HTTP method");
    // The comparison heeds case, so "get" is refused. HTTP methods are case-sensitive, and a
    // lower-case one would match no ordinary request.
    if (std::find(std::begin(kMethods), std::end(kMethods), f.method) == std::end(kMethods))
      c.fail(at / "method", "expected one of GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, found \"" + f.method + "\"");
  }
  const json::Value* path = member(o, "path");
  if (path == nullptr) c.fail(at, "expected a member \"path\" (the route, for example /workflow/run)");
  f.path = c.text(at / "path", *path, "a path beginning with \"/\"");
  if (!f.path.starts_with('/')) c.fail(at / "path", "expected a path beginning with \"/\", found \"" + f.path + "\"");
  // "after" and "times" stand directly in the fault, not in an object of their own.
  f.window = c.window(at, o);
  if (const json::Value* delay = member(o, "delay_ms"))
    f.delay = std::chrono::milliseconds(c.integer(at / "delay_ms", *delay, 0, kMaxDelayMs));
  if (const json::Value* close = member(o, "close")) f.close = c.boolean(at / "close", *close);
  if (const json::Value* status = member(o, "status"))
    f.status = static_cast<int>(c.integer(at / "status", *status, 200, 599));
  // Status 0 can mean "none given" because the range above begins at 200.
  if (f.close && f.status != 0) c.fail(at, "expected either \"close\" or \"status\", not both");
  // Asks whether delay_ms is present, not how long it is, so a delay of 0 on its own is accepted.
  // "close": false on its own does nothing and is refused.
  if (!f.close && f.status == 0 && !o.contains("delay_ms"))
    c.fail(at, "expected what the fault does: \"status\", \"close\" or \"delay_ms\"");
  const json::Value* body = member(o, "body");
  const json::Value* type = member(o, "content_type");
  // A body or type without a status would never be sent, so it is refused instead of ignored.
  if ((body || type) && f.status == 0) c.fail(at, "expected \"status\" beside \"body\" and \"content_type\"");
  if (f.status != 0) {
    if (body == nullptr) {
      f.body = json::write(json::Object{{"detail", "stand-in fault: HTTP " + std::to_string(f.status)}});
      f.contentType = "application/json";
    } else if (body->isString()) {
      f.body = body->asString();
      f.contentType = "text/plain; charset=utf-8";
    } else {
      f.body = json::write(*body);
      f.contentType = "application/json";
    }
    // Comes last so that a type given in the scenario replaces the one chosen from the body.
    if (type) f.contentType = c.text(at / "content_type", *type);
  }
  return f;
}

// Fills in only what the scenario gives. The rest stays nullopt, which lets the caller tell
// "absent" from a value that equals the default.
SignInScript signIn(const Checker& c, const Place& at, const json::Value& v) {
  const json::Object& o =
      c.object(at, v, {"polls", "outcome", "description", "code_lifetime", "token_lifetime", "refresh"}, "an object");
  SignInScript s;
  if (const json::Value* polls = member(o, "polls")) {
    // Set before the loop so that "polls": [] becomes an empty list, meaning the outcome comes at
    // the first poll, and not nullopt.
    s.polls.emplace();
    const json::Array& list = c.array(at / "polls", *polls, "an array of poll answers");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string& answer = c.text(at / "polls" / i, list[i], "\"authorization_pending\" or \"slow_down\"");
      if (answer != "authorization_pending" && answer != "slow_down")
        c.fail(at / "polls" / i, "expected \"authorization_pending\" or \"slow_down\", found \"" + answer + "\"");
      s.polls->push_back(answer);
    }
  }
  if (const json::Value* outcome = member(o, "outcome")) {
    const std::string what = "\"approved\", \"access_denied\" or \"expired_token\"";
    s.outcome = c.text(at / "outcome", *outcome, what);
    if (*s.outcome != "approved" && *s.outcome != "access_denied" && *s.outcome != "expired_token")
      c.fail(at / "outcome", "expected " + what + ", found \"" + *s.outcome + "\"");
  }
  if (const json::Value* d = member(o, "description")) {
    // An empty description is valid here, so text() would be too strict.
    if (!d->isString()) c.expected(at / "description", "a string", *d);
    s.description = d->asString();
  }
  if (const json::Value* life = member(o, "code_lifetime"))
    s.codeLifetime = static_cast<int>(c.integer(at / "code_lifetime", *life, 0, kMaxInt));
  if (const json::Value* life = member(o, "token_lifetime"))
    s.tokenLifetime = static_cast<int>(c.integer(at / "token_lifetime", *life, 0, kMaxInt));
  if (const json::Value* refresh = member(o, "refresh")) {
    // The two refresh settings are nested in the file but lie flat in SignInScript.
    const json::Object& r = c.object(at / "refresh", *refresh, {"rotate", "refuse_after"}, "an object");
    if (const json::Value* rotate = member(r, "rotate")) s.rotate = c.boolean(at / "refresh" / "rotate", *rotate);
    if (const json::Value* n = member(r, "refuse_after"))
      s.refuseAfter = c.integer(at / "refresh" / "refuse_after", *n, 0, kMaxInt);
  }
  return s;
}

ToolFault tool(const Checker& c, const Place& at, const json::Value& v) {
  const json::Object& o = c.object(at, v, {"name", "after", "times", "error_result", "rpc_error"}, "an object");
  ToolFault t;
  const json::Value* name = member(o, "name");
  if (name == nullptr) c.fail(at, "expected a member \"name\" (the remote tool)");
  t.tool = c.text(at / "name", *name, "a tool name");
  const auto& names = toolNames();
  // Checked against the endpoint's own names, since a fault for a misspelt tool would load and
  // then never fire.
  if (std::find(names.begin(), names.end(), t.tool) == names.end()) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    c.fail(at / "name", "expected one of " + list + ", found \"" + t.tool + "\"");
  }
  t.window = c.window(at, o);
  // Just one of the two optionals gets set: this branch returns before rpcError is touched.
  if (oneOf(c, at, o, {"error_result", "rpc_error"}) == "error_result") {
    t.errorResult = c.text(at / "error_result", o.at("error_result"), "a non-empty string (the result's text)");
    return t;
  }
  const Place rpc = at / "rpc_error";
  const json::Object& e = c.object(rpc, o.at("rpc_error"), {"code", "message", "data"}, "an object");
  const json::Value* code = member(e, "code");
  const json::Value* message = member(e, "message");
  if (code == nullptr || message == nullptr) c.fail(rpc, "expected the members \"code\" and \"message\"");
  // The code may be any 32-bit signed integer, as JSON-RPC's predefined codes are negative, for
  // example -32601.
  json::Object error{{"code", c.integer(rpc / "code", *code, -kMaxInt - 1, kMaxInt)},
                     {"message", c.text(rpc / "message", *message)}};
  // Added only when given, so the error has no "data": null that the scenario did not ask for.
  if (const json::Value* data = member(e, "data")) error["data"] = *data;
  t.rpcError = std::move(error);
  return t;
}

// "TEXT at offset N" as "LINE:COLUMN: TEXT" of `text`; the end of `text`
// for a message without an offset (the input ended early).
std::string placeOfSyntaxError(std::string_view text, const std::string& message) {
  std::size_t offset = text.size();
  std::string what = message;
  // The last occurrence is taken, so the same words earlier in the message do no harm.
  if (auto at = message.rfind(" at offset "); at != std::string::npos) {
    // 11 is the length of " at offset ". The limit keeps the loop below inside the text.
    offset = std::min<std::size_t>(std::stoull(message.substr(at + 11)), text.size());
    what = message.substr(0, at);
  }
  std::size_t line = 1, column = 1;
  // Line and column count from 1, and columns count bytes. In "{", newline, two spaces, "x",
  // offset 4 gives 2:3.
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column) + ": " + what;
}

}  // namespace

bool Fault::matches(std::string_view m, std::string_view p) const {
  if (!method.empty() && method != m) return false;
  // '*' takes any text without '/'; with one star per segment at most in
  // practice, a simple backtracking match is enough.
  std::size_t i = 0, j = 0, star = std::string::npos, mark = 0;
  while (j < p.size()) {
    if (i < path.size() && path[i] == '*') {
      star = i++;
      mark = j;
    } else if (i < path.size() && path[i] == p[j]) {
      ++i;
      ++j;
    } else if (star != std::string::npos && p[mark] != '/') {
      i = star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < path.size() && path[i] == '*') ++i;
  return i == path.size();
}

Scenario parseScenario(std::string_view text, const std::string& name, const std::string& directory) {
  json::Value root;
  try {
    root = json::parse(text);
  } catch (const json::ParseError& e) {
    // No space after the name: the result has the form s.json:2:3: TEXT, as compilers print it.
    throw ScenarioError(name + ":" + placeOfSyntaxError(text, e.what()));
  }
  const Checker c(name, directory);
  const Place top;
  // All four sections may be absent, so {} is a valid scenario that changes nothing.
  const json::Object& o = c.object(top, root, {"jobs", "faults", "sign_in", "tools"}, "an object");
  Scenario s;
  if (const json::Value* jobs = member(o, "jobs")) {
    const json::Array& list = c.array(top / "jobs", *jobs, "an array of jobs");
    for (std::size_t i = 0; i < list.size(); ++i) s.jobs.push_back(job(c, top / "jobs" / i, list[i]));
  }
  if (const json::Value* faults = member(o, "faults")) {
    const json::Array& list = c.array(top / "faults", *faults, "an array of faults");
    for (std::size_t i = 0; i < list.size(); ++i) s.faults.push_back(fault(c, top / "faults" / i, list[i]));
  }
  if (const json::Value* sign = member(o, "sign_in")) s.signIn = signIn(c, top / "sign_in", *sign);
  if (const json::Value* tools = member(o, "tools")) {
    const json::Array& list = c.array(top / "tools", *tools, "an array of tool faults");
    for (std::size_t i = 0; i < list.size(); ++i) s.tools.push_back(tool(c, top / "tools" / i, list[i]));
  }
  return s;
}

Scenario loadScenario(const std::string& path) {
  std::string text;
  try {
    text = platform::io::readFile(path);
  } catch (const platform::Error& e) {
    // No place is added, as there is no text yet to point into.
    throw ScenarioError(e.what());
  }
  // For a bare name such as "s.json" the parent path is empty, and the files it names are then
  // looked up in the working directory.
  return parseScenario(text, path, std::filesystem::path(path).parent_path().string());
}

}  // namespace standin
