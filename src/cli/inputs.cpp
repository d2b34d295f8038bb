#include "cli/inputs.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/text.hpp"

namespace cli {

namespace json = platform::json;

void setNested(json::Object& object, const std::vector<std::string>& keys, json::Value value) {
  json::Object* current = &object;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    json::Value& member = (*current)[keys[i]];
    if (!member.isObject()) member = json::Object{};
    current = &member.asObject();
  }
  (*current)[keys.back()] = std::move(value);
}

void setInput(json::Object& inputs, std::string_view raw) {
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

namespace {

// %g with the shortest digits that read back: exponent form below 1e-4
// and from 1e6 on, with a sign and at least two exponent digits.
std::string plainNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, res.ptr);  // d.ddddde±XX
  size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    std::string mantissa = s.substr(0, e);
    int absExp = exp < 0 ? -exp : exp;
    char buf[16];
    std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', absExp);
    return mantissa + buf;
  }
  char fixed[512];
  res = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, res.ptr);
}

}  // namespace

std::string plainValue(const json::Value* v) {
  if (v == nullptr || v->isNull()) return "<nil>";
  switch (v->kind()) {
    case json::Value::Kind::Bool: return v->asBool() ? "true" : "false";
    case json::Value::Kind::Number: return plainNumber(v->asNumber());
    case json::Value::Kind::String: return v->asString();
    case json::Value::Kind::Array: {
      std::string out = "[";
      for (const auto& e : v->asArray()) {
        if (out.size() > 1) out += ' ';
        out += plainValue(&e);
      }
      return out + "]";
    }
    case json::Value::Kind::Object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v->asObject()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + plainValue(&e);
      }
      return out + "]";
    }
    default: return "<nil>";
  }
}

json::Value parseObject(std::string_view text) {
  json::Value v = json::parse(text);
  if (v.isNull()) return json::Object{};
  if (!v.isObject()) throw json::ParseError("expected a JSON object");
  return v;
}

}  // namespace cli
