// The JSON-RPC line decoder on any line: it returns a request or throws
// DecodeError, never anything else; it accepts exactly the null literal
// and the objects whose jsonrpc and method are strings or null; the raw
// id and params it hands on are valid JSON inside the line; and a reply
// that echoes the id is one line of valid JSON whose id has the value of
// the one received.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "json/json.hpp"
#include "mcp/framing.hpp"

namespace {

// What the decoder must accept, judged by the generic parser; nullopt when
// it cannot judge: a number beyond double range, which it cannot hold.
std::optional<bool> isRequest(std::string_view line) {
  if (!json::valid(line)) return false;
  json::Value v;
  try {
    v = json::parse(line);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  if (v.isNull()) return true;
  if (!v.isObject()) return false;
  for (const char* name : {"jsonrpc", "method"}) {
    const json::Value* m = v.find(name);
    if (m != nullptr && !m->isNull() && !m->isString()) return false;
  }
  return true;
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  mcp::request r;
  bool decoded = true;
  try {
    r = mcp::decodeRequest(line);
  } catch (const mcp::DecodeError&) {
    decoded = false;
  }
  const std::optional<bool> want = isRequest(line);
  if (want) fuzz::check(decoded == *want, "decodes exactly the null literal and objects with string-or-null members");
  if (!decoded) return 0;

  for (std::string_view raw : {r.ID, r.Params}) {
    if (raw.empty()) continue;
    fuzz::check(inside(raw, line), "raw members view the line");
    fuzz::check(json::valid(raw), "raw members are valid JSON", raw);
  }
  const json::Value v = json::parse(line, json::OutOfRange::Null);
  if (v.isObject()) {
    const json::Value* method = v.find("method");
    fuzz::check(r.Method == (method && method->isString() ? method->asString() : ""), "method as parsed");
    const json::Value* jsonrpc = v.find("jsonrpc");
    fuzz::check(r.JSONRPC == (jsonrpc && jsonrpc->isString() ? jsonrpc->asString() : ""), "jsonrpc as parsed");
    fuzz::check(r.ID.empty() == (v.find("id") == nullptr), "an id exactly when the member is there");
  }

  std::string out;
  const std::string result = "{}";
  mcp::appendResponse(out, {r.ID, std::string_view(result), std::nullopt});
  fuzz::check(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1, "a reply is one line", out);
  const std::string_view message(out.data(), out.size() - 1);
  fuzz::check(json::valid(message), "a reply is valid JSON", out);
  const json::Value reply = json::parse(message, json::OutOfRange::Null);
  const json::Value* id = reply.find("id");
  fuzz::check((id != nullptr) == !r.ID.empty(), "a reply has an id exactly when the request had one", out);
  // Bytes that are not UTF-8 become U+FFFD in the echo, which can make two
  // keys of an object id alike; the peer, decoding its own line as UTF-8,
  // sees the same. Elsewhere the value must be the one received.
  if (id != nullptr && json::write(json::parse(r.ID, json::OutOfRange::Null)).find("\\ufffd") == std::string::npos)
    fuzz::check(*id == json::parse(r.ID, json::OutOfRange::Null), "the echoed id has the request's value", out);
  return 0;
}
