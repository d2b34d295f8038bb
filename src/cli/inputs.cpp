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
  // An explicit stack of the open containers: a service's error value can
  // nest as deep as a reply may.
  struct Open {
    const json::Value* v;
    std::size_t next = 0;                 // arrays
    json::Object::const_iterator member;  // objects
  };
  std::vector<Open> open;
  std::string out;
  for (const json::Value* cur = v;;) {
    if (cur == nullptr || cur->isNull()) {
      out += "<nil>";
    } else if (cur->isBool()) {
      out += cur->asBool() ? "true" : "false";
    } else if (cur->isNumber()) {
      out += plainNumber(cur->asNumber());
    } else if (cur->isString()) {
      out += cur->asString();
    } else if (cur->isArray()) {
      out += '[';
      open.push_back({cur, 0, {}});
    } else {
      out += "map[";
      open.push_back({cur, 0, cur->asObject().begin()});
    }
    cur = nullptr;
    while (!open.empty() && cur == nullptr) {
      Open& top = open.back();
      if (top.v->isArray() && top.next < top.v->asArray().size()) {
        if (top.next > 0) out += ' ';
        cur = &top.v->asArray()[top.next++];
      } else if (top.v->isObject() && top.member != top.v->asObject().end()) {
        if (top.member != top.v->asObject().begin()) out += ' ';
        out += top.member->first + ":";
        cur = &top.member->second;
        ++top.member;
      } else {
        out += ']';
        open.pop_back();
      }
    }
    if (cur == nullptr) return out;
  }
}

json::Value parseObject(std::string_view text) {
  json::Value v = json::parse(text);
  if (v.isNull()) return json::Object{};
  if (!v.isObject()) throw json::ParseError("expected a JSON object");
  return v;
}

}  // namespace cli
