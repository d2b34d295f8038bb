/*
 * Turns the words after `persona` into one API request and prints the JSON reply. Each subcommand
 * is a table row with its method, path and argument shape: App::persona finds the row by exact
 * name, then switches on the shape to build the path, query or body for printJSONCall. Wrong
 * arguments throw before that call, so a bad command line sends nothing. The flag help searches
 * the same table and defines --json through the same function as the real parse, which keeps the
 * two in step.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "cli/app.hpp"
#include "cli/help.hpp"
#include "json/json.hpp"
#include "platform/flags.hpp"
#include "platform/io.hpp"
#include "platform/text.hpp"

namespace cli {

namespace {

namespace io = platform::io;

// How a subcommand turns its arguments into its one request.
enum class Shape {
  Plain,       // fixed path; further arguments are ignored
  Dimensions,  // optional query
  Body,        // request object from --json
  ID,          // exactly one identifier, put between path and suffix
  Turn,        // identifier and the words of a question
};

// The views point at string literals, so a row owns nothing and the table can be constexpr.
struct Subcommand {
  std::string_view name;
  Shape shape;
  std::string_view method;
  std::string_view path;
  std::string_view suffix;  // after the identifier
};

// The paths of ID and Turn rows end in "/", because the identifier is appended directly:
// session-turn with the identifier s1 gives /persona-sessions/s1/turns. The suffix is read for
// those two shapes only; on a row of another shape it would have no effect.
constexpr Subcommand kSubcommands[] = {
    {"catalog-status", Shape::Plain, "GET", "/persona-cohorts/status", ""},
    {"dimensions", Shape::Dimensions, "GET", "/persona-cohorts/dimensions", ""},
    {"sample", Shape::Body, "POST", "/persona-cohorts/sample", ""},
    {"cohort-create", Shape::Body, "POST", "/persona-cohorts", ""},
    {"cohort-get", Shape::ID, "GET", "/persona-cohorts/", ""},
    {"cohort-list", Shape::Plain, "GET", "/persona-cohorts", ""},
    {"session-create", Shape::Body, "POST", "/persona-sessions", ""},
    {"session-turn", Shape::Turn, "POST", "/persona-sessions/", "/turns"},
    {"session-get", Shape::ID, "GET", "/persona-sessions/", ""},
    {"session-list", Shape::Plain, "GET", "/persona-sessions", ""},
    {"session-complete", Shape::ID, "POST", "/persona-sessions/", "/complete"},
};

std::string_view kindArticle(json::Value::Kind kind) {
  switch (kind) {
    case json::Value::Kind::Null: return "null";
    case json::Value::Kind::Bool: return "a boolean";
    case json::Value::Kind::Number: return "a number";
    case json::Value::Kind::String: return "a string";
    case json::Value::Kind::Array: return "an array";
    case json::Value::Kind::Object: return "an object";
  }
  return "";
}

// The result refers to a value that fs.parse fills in later, so callers bind it by reference and
// read it after parsing; a copy taken earlier would hold the default. It must not be used once fs
// is gone.
const std::string& defineJSONFlag(platform::flags::FlagSet& fs) {
  return fs.text("json", "", "request JSON path, or - for stdin");
}

// The request body of the create subcommands, from the file named by --json
// or from standard input with --json -. The result is an object, or null
// when the input is the literal null: that is sent as it was given.
json::Value readJSONFlag(const platform::Context& ctx, const Args& args, io::Writer& errors, io::Reader* input) {
  platform::flags::FlagSet fs("json request", errors);
  const std::string& path = defineJSONFlag(fs);
  fs.parse(args);
  // An empty path stands for a missing flag as well as for --json "".
  if (path.empty()) throw platform::Error("--json FILE is required; use --json - for stdin");

  std::string data;
  if (path == "-") {
    if (input == nullptr) throw platform::Error("read standard input: not available");
    data = io::readAll(ctx, *input);
  } else {
    data = io::readFile(ctx, path);
  }

  json::Value request;
  try {
    request = json::parse(data);
  } catch (const json::ParseError& e) {
    throw platform::Error(std::string("invalid request JSON: ") + e.what());
  }
  // An input of [1] ends here with "expected an object, found an array".
  if (!request.isObject() && !request.isNull()) {
    throw platform::Error("invalid request JSON: expected an object, found " +
                          std::string(kindArticle(request.kind())));
  }
  return request;
}

}  // namespace

// Of all the shapes only Body has flags, so for another shape, an unknown name or no words at all
// this returns without writing anything.
void personaFlagHelp(const Args& args, platform::io::Writer& errors) {
  if (args.empty()) return;
  const auto* sub = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                 [&](const Subcommand& s) { return s.name == args[0]; });
  if (sub != std::end(kSubcommands) && sub->shape == Shape::Body)
    answerFlagHelp("json request", Args(args.begin() + 1, args.end()), errors, [](auto& fs) { defineJSONFlag(fs); });
}

void App::persona(const platform::Context& ctx, api::Client& client, const Args& args) {
  if (args.empty()) throw platform::Error("persona subcommand required");
  const auto* sub = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                 [&](const Subcommand& s) { return s.name == args[0]; });
  if (sub == std::end(kSubcommands)) {
    throw platform::Error("unknown persona command " + platform::text::quote(args[0]));
  }
  const Args rest(args.begin() + 1, args.end());
  std::string path(sub->path);

  switch (sub->shape) {
    case Shape::Plain: return printJSONCall(ctx, client, sub->method, path);

    case Shape::Dimensions:
      if (rest.size() > 1) throw platform::Error("usage: tidewharf persona dimensions [QUERY]");
      // Escaped, so that "&" or "#" inside the text stays part of this one value. An empty
      // argument still counts as given and leaves the path ending in "?query=".
      if (rest.size() == 1) path += "?query=" + platform::text::queryEscape(rest[0]);
      return printJSONCall(ctx, client, sub->method, path);

    case Shape::Body: {
      // A literal null is still passed on as a body, by pointer; the shapes without a body pass no
      // pointer at all.
      const json::Value body = readJSONFlag(ctx, rest, Stderr, Stdin);
      return printJSONCall(ctx, client, sub->method, path, &body);
    }

    case Shape::ID:
      if (rest.size() != 1) {
        throw platform::Error("usage: tidewharf persona " + std::string(sub->name) + " ID");
      }
      path += safeID(rest[0]);
      path += sub->suffix;
      return printJSONCall(ctx, client, sub->method, path);

    case Shape::Turn: {
      if (rest.size() < 2) {
        throw platform::Error("usage: tidewharf persona session-turn SESSION_ID QUESTION");
      }
      path += safeID(rest[0]);
      path += sub->suffix;
      // The question may be typed without quotes: session-turn s1 why so low sends the message
      // "why so low". Words are joined by one blank each, while blanks inside a quoted word stay
      // as they are.
      std::string message = rest[1];
      for (auto word = rest.begin() + 2; word != rest.end(); ++word) {
        message += ' ';
        message += *word;
      }
      const json::Value body = json::Object{{"message", json::Value(std::move(message))}};
      return printJSONCall(ctx, client, sub->method, path, &body);
    }
  }
}

}  // namespace cli
