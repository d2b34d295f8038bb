#pragma once
// The local server's tool catalogue and the dispatch that turns one tool
// call into one request to the service. The schemas tell the assistant what
// to send; nothing checks arguments against them except the identifiers
// that go into request paths.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "json/json.hpp"
#include "platform/context.hpp"

namespace mcp {

// One catalogue entry, written with its members in this order.
struct tool {
  std::string_view Name;
  std::string_view Description;
  json::Value InputSchema;  // an object; written key-sorted
};

// The 17 tools in catalogue order; schemas are built afresh on every call.
std::vector<tool> tools();

// Carries out the tool call `name` with `arguments` (the raw JSON text of
// the call's arguments; empty when there were none) through `client`, and
// returns the service's JSON reply text. Throws:
//  - "invalid tool arguments: %w" when `arguments` is not a JSON object or
//    null, or holds a number beyond double range; checked before the name,
//    so nothing is sent;
//  - "unknown TideWharf tool %q" for a name not in the catalogue (exact
//    match, letter case significant);
//  - requiredID's error for a missing or unsafe identifier, before sending;
//  - the client's error (HTTPError, transport, Cancelled) unchanged.
// Arguments null leave no arguments object: tools that send the arguments
// send the body null, and identifier lookups find nothing.
std::string invoke(const platform::Context& ctx, api::Client& client, std::string_view name,
                   std::string_view arguments);

// GET of `pattern` with its "%s" replaced by requiredID(arguments, member).
std::string getWithID(const platform::Context& ctx, api::Client& client, std::string_view arguments,
                      std::string_view member, std::string_view pattern);

// The identifier in `member` of `arguments` (the arguments object as
// compact JSON text, or null): a JSON string that api::isSafeToolID
// accepts (not empty, none of / ? #, not "." or ".." even once
// percent-decoded), which then goes into a path as it is (no escaping; a
// blank, "..." or "%2F" passes). Anything else (missing, null, not a
// string, unsafe, or no arguments object) throws "%s is required and must
// be a safe identifier" with the member name.
std::string requiredID(std::string_view arguments, std::string_view member);

// An object schema: `properties`, additionalProperties false, and
// `required` with the names in the order given, only when there are any.
json::Value object(json::Object properties, std::initializer_list<std::string_view> required = {});

// {"description": description, "type": "string"}
json::Value stringProperty(std::string_view description);

}  // namespace mcp
