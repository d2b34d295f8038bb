/*
 * Turns "dotted.path=value" words into nested JSON members. setInput splits and checks the word,
 * then hands the keys and the typed value to setNested, so a rejected word leaves `inputs`
 * unchanged.
 */
#include "cli/inputs.hpp"

#include "platform/text.hpp"

namespace cli {

void setNested(json::Object& object, const std::vector<std::string>& keys, json::Value value) {
  json::Object* current = &object;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    json::Value& member = (*current)[keys[i]];
    // A later path wins over an earlier scalar: a=1 followed by a.b=2 leaves {"a":{"b":2}}.
    if (!member.isObject()) member = json::Object{};
    current = &member.asObject();
  }
  (*current)[keys.back()] = std::move(value);
}

void setInput(json::Object& inputs, std::string_view raw) {
  // Only the first "=" splits, so x=a=b gives x the text "a=b".
  size_t eq = raw.find('=');
  if (eq == std::string_view::npos || eq == 0)
    throw platform::Error("--input must use dotted.path=value: " + platform::text::quote(raw));
  std::string_view path = raw.substr(0, eq);
  std::string_view text = raw.substr(eq + 1);
  std::vector<std::string> keys;
  for (size_t start = 0;;) {
    size_t dot = path.find('.', start);
    std::string_view key = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    if (key.empty()) throw platform::Error("invalid empty input path segment in " + platform::text::quote(path));
    keys.emplace_back(key);
    if (dot == std::string_view::npos) break;
    // For "a." this equals the path's length, where substr still succeeds and yields the empty key
    // rejected above.
    start = dot + 1;
  }
  json::Value value;
  try {
    value = json::valid(text) ? json::parse(text) : json::Value(std::string(text));
  } catch (const json::ParseError&) {
    // Valid JSON that a double cannot hold (1e400) stays as typed.
    value = json::Value(std::string(text));
  }
  setNested(inputs, keys, std::move(value));
}

json::Value parseObject(std::string_view text) {
  json::Value v = json::parse(text);
  if (v.isNull()) return json::Object{};
  if (!v.isObject()) throw json::ParseError("expected a JSON object");
  return v;
}

}  // namespace cli
