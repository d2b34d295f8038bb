#include "mcp/framing.hpp"

#include "platform/json.hpp"

namespace mcp {

namespace json = platform::json;

const std::string_view kParseErrorReply =
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n";

request decodeRequest(std::string_view line) {
  if (!json::valid(line)) throw DecodeError("not one JSON value");
  const auto kind = json::kindOf(line);
  if (kind == json::Value::Kind::Null) return {};  // the literal null
  if (kind != json::Value::Kind::Object) throw DecodeError("not a JSON object");
  request r;
  auto jsonrpc = json::stringMember(line, "jsonrpc"), method = json::stringMember(line, "method");
  if (!jsonrpc || !method) throw DecodeError("jsonrpc and method must be strings");
  r.JSONRPC = std::move(*jsonrpc);
  r.Method = std::move(*method);
  r.ID = json::rawMember(line, "id").value_or("");
  r.Params = json::rawMember(line, "params").value_or("");
  return r;
}

void beginResponse(std::string& out, std::string_view id) {
  out += "{\"jsonrpc\":\"2.0\"";
  if (id.empty()) return;
  out += ",\"id\":";
  // Compacted with the writer's escapes. Bytes that are not UTF-8 can only
  // stand inside its strings; they become \ufffd, as the writer writes
  // them, which is also what a peer that decodes the line as UTF-8 sees in
  // its own id.
  json::appendCompact(out, id, json::Strings::EscapedValidUTF8);
}

void beginResult(std::string& out) { out += ",\"result\":"; }

void appendError(std::string& out, const rpcError& e) {
  out += ",\"error\":{\"code\":";
  out += std::to_string(e.Code);
  out += ",\"message\":";
  json::appendString(out, e.Message);
  out += '}';
}

void endResponse(std::string& out) { out += "}\n"; }

void appendResponse(std::string& out, const response& r) {
  beginResponse(out, r.ID);
  if (r.Result) {
    beginResult(out);
    out += *r.Result;
  }
  if (r.Error) appendError(out, *r.Error);
  endResponse(out);
}

void writeMessage(platform::io::Writer& out, const response& r) {
  std::string text;
  appendResponse(text, r);
  out.write(text);
}

}  // namespace mcp
