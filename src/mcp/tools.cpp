/*
 * Turns a named tool call into a single client request and publishes the same tools with their
 * JSON schemas. One constant table drives both: tools() reads it to build the list, and invoke()
 * looks up a row and follows its shape. invoke() first rewrites the raw arguments as compact JSON,
 * and the later steps depend on that form, because withoutMember() finds a key by counting
 * characters back from its value. Identifiers pass through requiredID() before they reach a path,
 * so a bad one fails before the client is called. Nothing is kept between calls.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "api/identifier.hpp"
#include "platform/text.hpp"

namespace mcp {

namespace {

// ---- schemas ----

json::Value typed(std::string_view type) { return json::Object{{"type", type}}; }

// Leaves additionalProperties out, which in JSON Schema means that members of any name are
// allowed.
json::Value describedObject(std::string_view description) {
  return json::Object{{"description", description}, {"type", "object"}};
}

// Both bounds are inclusive, so integer(1, 8) admits 1 and 8.
json::Value integer(int minimum, int maximum) {
  return json::Object{{"maximum", maximum}, {"minimum", minimum}, {"type", "integer"}};
}

// Takes the schema by value and returns the changed copy: withDefault(integer(1, 8), 6) gives
// maximum 8, minimum 1, type integer and default 6. The default only informs the caller; invoke()
// does not add it to arguments that lack the member.
json::Value withDefault(json::Value schema, json::Value value) {
  schema.asObject()["default"] = std::move(value);
  return schema;
}

json::Value stringArray() { return json::Object{{"items", typed("string")}, {"type", "array"}}; }

// With no properties and additionalProperties false, the only arguments that fit are {}.
json::Value noArguments() { return object({}); }

// Names no properties at all. The two create tools use it, and whatever object arrives becomes
// their POST body.
json::Value openObject() { return json::Object{{"additionalProperties", true}, {"type", "object"}}; }

// The property name must equal the idMember of the table rows that use this schema, since invoke()
// looks the identifier up by that name. The same holds for cohortID(), sessionID() and
// sessionTurn().
json::Value jobID() { return object({{"job_id", stringProperty("Workflow job identifier")}}, {"job_id"}); }

json::Value cohortID() {
  return object({{"cohort_id", stringProperty("Saved persona cohort identifier")}}, {"cohort_id"});
}

json::Value sessionID() {
  return object({{"session_id", stringProperty("Interactive persona session identifier")}}, {"session_id"});
}

// The query is not listed as required: without it the request goes out with no query string.
json::Value dimensionSearch() { return object({{"query", stringProperty("Optional dimension-name search")}}); }

// Shared by plan() and run(), so a change here alters both tools. Each call returns a new object,
// which lets run() add its own members without touching the schema of plan().
json::Object planProperties() {
  return {
      {"goal", stringProperty("Outcome to complete in user language")},
      {"inputs", describedObject("Named structured inputs")},
      {"reuse_recipe", withDefault(typed("boolean"), true)},
      {"max_steps", withDefault(integer(1, 8), 6)},
  };
}

json::Value plan() { return object(planProperties(), {"goal"}); }

json::Value run() {
  json::Object properties = planProperties();
  properties.emplace("save_recipe", withDefault(typed("boolean"), true));
  // Seconds from 15 to 840, with 780 announced as the default.
  properties.emplace("max_duration_seconds", withDefault(integer(15, 840), 780));
  properties.emplace("workflow", describedObject("Optional reviewed tidewharf.workflow.v1 plan"));
  return object(std::move(properties), {"goal"});
}

json::Value sample() {
  // The dimension names are not known here, so the schema constrains only the values: any key may
  // appear, but each must hold an array of strings, as in {"region": ["north", "south"]}.
  json::Object filters{{"additionalProperties", stringArray()}, {"type", "object"}};
  return object({
      {"sample_size", integer(1, 25)},
      {"seed", typed("integer")},
      {"dimension_filters", std::move(filters)},
      {"stratify_fields", stringArray()},
  });
}

// The schema asks for session_id beside the message, but the two part ways in invoke(): the
// identifier goes into the path and is cut out of the body.
json::Value sessionTurn() {
  return object(
      {
          {"session_id", stringProperty("Interactive persona session identifier")},
          {"message", stringProperty("Follow-up question")},
          {"metadata", typed("object")},
      },
      {"session_id", "message"});
}

// ---- the table ----

// How a tool turns its arguments into its one request.
enum class Shape {
  Get,         // GET of the path; arguments ignored
  Post,        // POST of the path with the arguments object as body
  GetID,       // GET of the path with the identifier in place of %s
  Dimensions,  // GET of the path with an optional query
  Turn,        // POST with the identifier; the other arguments as body
  Complete,    // POST with the identifier and no body
};

// The shape decides which other fields matter. GetID, Turn and Complete need a path containing %s
// and an idMember; the remaining shapes use the path as written and leave idMember empty. The
// schema is a function rather than a value, so each listing gets its own copy.
struct Entry {
  std::string_view name;
  std::string_view description;
  json::Value (*schema)();
  Shape shape;
  std::string_view path;
  std::string_view idMember = {};
};

// Row order is the order tools() reports. A new row needs a shape that agrees with its path, and
// for an identifier an idMember that its schema also declares as required.
const Entry kCatalogue[] = {
    {"tidewharf.workflow.capabilities", "List the live allowlisted TideWharf workflow capabilities and schemas.",
     noArguments, Shape::Get, "/workflow/capabilities"},
    {"tidewharf.workflow.plan",
     "Generate or reuse a validated workflow plan without executing it. Use before consequential or ambiguous work.",
     plan, Shape::Post, "/workflow/plan"},
    {"tidewharf.workflow.run", "Submit an outcome for deterministic execution across one or more TideWharf modules.",
     run, Shape::Post, "/workflow/run"},
    {"tidewharf.workflow.status", "Get workflow status, step outputs, and errors.", jobID, Shape::GetID,
     "/workflow/jobs/%s", "job_id"},
    {"tidewharf.workflow.result", "Get the final structured result for a completed workflow.", jobID, Shape::GetID,
     "/workflow/jobs/%s/result", "job_id"},
    {"tidewharf.workflow.recipes", "List successful reusable workflows scoped to the authenticated tenant and user.",
     noArguments, Shape::Get, "/workflow/recipes"},
    {"tidewharf.persona.catalog.status", "Check whether the Persona 1M catalogue is available.", noArguments,
     Shape::Get, "/persona-cohorts/status"},
    {"tidewharf.persona.catalog.dimensions",
     "Discover valid Persona 1M filter dimensions and allowed values before sampling. Never invent filter names or "
     "values.",
     dimensionSearch, Shape::Dimensions, "/persona-cohorts/dimensions"},
    {"tidewharf.persona.sample",
     "Preview a deterministic candidate panel from validated Persona 1M filters. Refine it with the user before "
     "saving a cohort.",
     sample, Shape::Post, "/persona-cohorts/sample"},
    {"tidewharf.persona.cohort.create",
     "Save an immutable JWT-scoped persona cohort after the user confirms the panel.", openObject, Shape::Post,
     "/persona-cohorts"},
    {"tidewharf.persona.cohort.get", "Get a saved persona cohort.", cohortID, Shape::GetID, "/persona-cohorts/%s",
     "cohort_id"},
    {"tidewharf.persona.cohort.list", "List saved persona cohorts for the authenticated tenant and user.", noArguments,
     Shape::Get, "/persona-cohorts"},
    {"tidewharf.persona.session.create",
     "Start a persistent interactive persona study from a confirmed cohort or explicit personas.", openObject,
     Shape::Post, "/persona-sessions"},
    {"tidewharf.persona.session.get", "Get an interactive persona session including its turn history.", sessionID,
     Shape::GetID, "/persona-sessions/%s", "session_id"},
    {"tidewharf.persona.session.list", "List interactive persona sessions for the authenticated tenant and user.",
     noArguments, Shape::Get, "/persona-sessions"},
    {"tidewharf.persona.session.turn",
     "Ask a follow-up question to every persona in an active session while preserving history.", sessionTurn,
     Shape::Turn, "/persona-sessions/%s/turns", "session_id"},
    {"tidewharf.persona.session.complete", "Mark an interactive persona session complete.", sessionID, Shape::Complete,
     "/persona-sessions/%s/complete", "session_id"},
};

// ---- arguments ----

// The arguments object as the JSON writer writes it (keys sorted, the last
// of a repeated key, numbers through double): "{}" for no arguments, "null"
// for the literal null. Written from the text without a value tree, so
// that arguments as large as a request line stay about their own size.
std::string decodeArguments(std::string_view raw) {
  // No text at all counts as an empty object, so a Post tool then sends {} and not null.
  if (raw.empty()) return "{}";
  const auto kind = json::kindOf(raw);
  std::string args;
  try {
    // The kind error is raised only for well-formed JSON such as [1]. Malformed text goes on to
    // reformat(), so that the syntax error is reported instead of a misleading remark about its
    // kind.
    if (kind && kind != json::Value::Kind::Object && kind != json::Value::Kind::Null && json::valid(raw)) {
      throw json::ParseError("expected an object, found " + std::string(json::describe(*kind)));
    }
    json::reformat(raw, json::Indent::None, [&](std::string_view piece) { args += piece; });
  } catch (const json::ParseError& e) {
    // Catches the kind error thrown above as well as those of reformat(), so both carry the same
    // prefix.
    throw platform::Error("invalid tool arguments: " + e.message());
  }
  return args;
}

// `arguments` (as decodeArguments writes them) without the member `name`.
std::string withoutMember(std::string_view arguments, std::string_view name) {
  auto value = json::rawMember(arguments, name);
  if (!value) return std::string(arguments);
  // Written compact, so the key stands right before the value:
  // "name":value, and a comma joins it to a neighbour.
  std::size_t begin = static_cast<std::size_t>(value->data() - arguments.data()) - name.size() - 3;
  // Traced with {"message":"hi","session_id":"s1"}: the value starts at 29, so begin is 29 - 10 -
  // 3 = 16, the key's opening quote, and end is 16 + 10 + 3 + 4 = 33, the closing brace. The 3
  // covers the key's two quotes and the colon.
  std::size_t end = begin + name.size() + 3 + value->size();
  // Exactly one neighbouring comma goes with the member: the one after it, or the one before it
  // when the member is last, as in the trace, which leaves {"message":"hi"}. A sole member has
  // neither and leaves {}. Reading begin - 1 is in range because the opening brace precedes every
  // key.
  if (arguments[end] == ',')
    ++end;
  else if (arguments[begin - 1] == ',')
    --begin;
  std::string rest(arguments.substr(0, begin));
  rest.append(arguments.substr(end));
  return rest;
}

// Replaces the first %s only: "/workflow/jobs/%s/result" with "job-7" becomes
// "/workflow/jobs/job-7/result". A pattern without %s makes replace() throw std::out_of_range.
std::string withID(std::string_view pattern, std::string_view id) {
  std::string path(pattern);
  path.replace(path.find("%s"), 2, id);
  return path;
}

}  // namespace

json::Value object(json::Object properties, std::initializer_list<std::string_view> required) {
  json::Object schema{{"additionalProperties", false}, {"properties", std::move(properties)}, {"type", "object"}};
  // An empty list is left out altogether, so a schema without required members has no "required"
  // key.
  if (required.size() > 0) {
    json::Array names;
    for (std::string_view name : required) names.emplace_back(name);
    schema.emplace("required", std::move(names));
  }
  return schema;
}

json::Value stringProperty(std::string_view description) {
  return json::Object{{"description", description}, {"type", "string"}};
}

std::vector<tool> tools() {
  std::vector<tool> list;
  list.reserve(std::size(kCatalogue));
  // The name and description are views of string literals in the table, so they stay valid however
  // long the caller keeps the list.
  for (const Entry& e : kCatalogue) list.push_back({e.name, e.description, e.schema()});
  return list;
}

std::string requiredID(std::string_view arguments, std::string_view member) {
  auto id = json::stringMember(arguments, member);
  // The identifier is inserted into the path unescaped, so this check is what keeps a slash or
  // question mark from changing which resource is addressed.
  if (id && api::isSafeToolID(*id)) return *id;
  throw platform::Error(std::string(member) + " is required and must be a safe identifier");
}

std::string getWithID(const platform::Context& ctx, api::Client& client, std::string_view arguments,
                      std::string_view member, std::string_view pattern) {
  return client.JSON(ctx, "GET", withID(pattern, requiredID(arguments, member)));
}

std::string invoke(const platform::Context& ctx, api::Client& client, std::string_view name,
                   std::string_view arguments) {
  // Decoded before the name lookup, so bad arguments to an unknown tool are reported as bad
  // arguments.
  std::string args = decodeArguments(arguments);
  const auto* e = std::find_if(std::begin(kCatalogue), std::end(kCatalogue),
                               [&](const Entry& entry) { return entry.name == name; });
  if (e == std::end(kCatalogue)) throw platform::Error("unknown TideWharf tool " + platform::text::quote(name));

  switch (e->shape) {
    case Shape::Get: return client.JSON(ctx, "GET", e->path);
    // The whole normalised text is the body. It can be moved because no later step of this case
    // reads it.
    case Shape::Post: return client.JSON(ctx, "POST", e->path, api::Client::EncodedBody{std::move(args)});
    case Shape::GetID: return getWithID(ctx, client, args, e->idMember, e->path);
    case Shape::Dimensions: {
      std::string path(e->path);
      auto query = json::stringMember(args, "query");
      // An absent or empty query adds nothing to the path; "age" gives
      // /persona-cohorts/dimensions?query=age. Escaping keeps characters such as & from starting
      // another parameter.
      if (query && !query->empty()) path += "?query=" + platform::text::queryEscape(*query);
      return client.JSON(ctx, "GET", path);
    }
    case Shape::Turn: {
      // Building the path first means a null arguments text is rejected by requiredID() before
      // withoutMember() could see it.
      const std::string path = withID(e->path, requiredID(args, e->idMember));
      return client.JSON(ctx, "POST", path, api::Client::EncodedBody{withoutMember(args, e->idMember)});
    }
    case Shape::Complete: return client.JSON(ctx, "POST", withID(e->path, requiredID(args, e->idMember)));
  }
  // Each case above returns, so only a shape outside the enumerators gets here.
  throw platform::Error("unreachable tool shape");
}

}  // namespace mcp
