#pragma once
// The dotted-path rule path=value that builds nested JSON objects from the
// command line (`--input` of workflows, `--answer` of simulations).

#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace cli {

// Applies one raw "dotted.path=value" to `inputs`. The value is parsed as
// JSON when it is one valid JSON text, else taken as a string. Errors:
// "--input must use dotted.path=value: %q" (no "=" or empty path) and
// "invalid empty input path segment in %q".
void setInput(json::Object& inputs, std::string_view raw);

// Puts `value` under `keys` (non-empty), making or replacing intermediate
// members with objects as needed.
void setNested(json::Object& object, const std::vector<std::string>& keys, json::Value value);

// Parses a reply that must be a JSON object; null counts as an empty one.
json::Value parseObject(std::string_view text);

}  // namespace cli
