/*
 * Calls a named tool over JSON-RPC and turns the reply into one string or an exception. Call posts
 * the body built by toolCallBody, has decodeCallReply take the reply's envelope apart, then hands
 * the result found there to decodeToolResult. Replies of the wrong shape throw DecodeError through
 * invalid(), while failures that a well-formed reply reports throw platform::Error.
 */
#include "mcp/call.hpp"

#include "platform/text.hpp"

namespace mcp {

namespace {

[[noreturn]] void invalid(const std::string& why) {
  throw DecodeError("TideWharf MCP returned an invalid reply: " + why);
}

using Kind = json::Value::Kind;

// A member that Call reads: null counts as missing, as it does for every
// member it reads.
bool present(const std::optional<std::string_view>& raw) { return raw && json::kindOf(*raw) != Kind::Null; }

rpcError decodeError(std::string_view raw) {
  if (json::kindOf(raw) != Kind::Object) invalid("error is not an object");
  rpcError e;
  if (auto code = json::rawMember(raw, "code"); present(code)) {
    if (json::kindOf(*code) != Kind::Number) invalid("error code is not a number");
    const json::Value v = json::parse(*code, json::OutOfRange::Null);
    // A value that parse did not keep as a number becomes 0.5, which the whole-number test below
    // refuses, since 0.5 cut to 0 no longer matches. A code written as 2.0 passes as 2.
    const double d = v.isNumber() ? v.asNumber() : 0.5;
    if (d != static_cast<double>(static_cast<long long>(d)) || d < -2147483648.0 || d > 2147483647.0)
      invalid("error code is not an integer");
    e.Code = static_cast<int>(d);
  }
  auto message = json::stringMember(raw, "message");
  if (!message) invalid("error message is not a string");
  e.Message = std::move(*message);
  return e;
}

// A missing or null field reads as empty text, and only a wrong type throws, so an item of a kind
// without text does not spoil the reply.
contentItem decodeItem(const json::Value& v) {
  contentItem item;
  if (v.isNull()) return item;
  if (!v.isObject()) invalid("a content item is not an object");
  auto field = [&](std::string_view name) -> std::string {
    const json::Value* f = v.find(name);
    if (f == nullptr || f->isNull()) return "";
    if (!f->isString()) invalid("content " + std::string(name) + " is not a string");
    return f->asString();
  };
  item.Type = field("type");
  item.Text = field("text");
  return item;
}

}  // namespace

std::string toolCallBody(std::string_view name, const json::Object& arguments) {
  const json::Value request = json::Object{
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "tools/call"},
      {"params", json::Object{{"name", name}, {"arguments", arguments}}},
  };
  return json::write(request);
}

callReply decodeCallReply(std::string_view body) {
  // The whole body is checked first, so that the member lookups below work on well-formed JSON.
  if (!json::valid(body)) invalid(platform::text::isBlank(body) ? "empty body" : "not JSON");
  callReply reply;
  const auto kind = json::kindOf(body);
  if (kind == Kind::Null) return reply;
  if (kind != Kind::Object) invalid("not a JSON object");
  if (auto error = json::rawMember(body, "error"); present(error)) reply.Error = decodeError(*error);
  // A missing result becomes empty text, which decodeToolResult refuses; Call reports an error
  // member before it gets that far.
  reply.Result = json::rawMember(body, "result").value_or("");
  return reply;
}

toolResult decodeToolResult(std::string_view raw) {
  if (raw.empty()) invalid("no result");
  toolResult r;
  const auto kind = json::kindOf(raw);
  if (kind == Kind::Null) return r;
  if (kind != Kind::Object) invalid("result is not an object");

  if (auto isError = json::rawMember(raw, "isError"); present(isError)) {
    if (json::kindOf(*isError) != Kind::Bool) invalid("isError is not a boolean");
    r.IsError = *isError == "true";
  }
  r.Structured = json::rawMember(raw, "structuredContent").value_or("");

  auto content = json::rawMember(raw, "content");
  if (!present(content)) return r;
  if (json::kindOf(*content) != Kind::Array) invalid("content is not a list");
  const json::Value items = json::parse(*content, json::OutOfRange::Null);
  for (const json::Value& item : items.asArray()) r.Content.push_back(decodeItem(item));
  return r;
}

// An error member wins over any result, and a tool failure over its content. Otherwise the answer
// is the structured content, else the first text item that is itself JSON, else the raw result.
std::string Call(const platform::Context& ctx, const Remote& remote, std::string_view name,
                 const json::Object& arguments) {
  const posted reply = remote.post(ctx, toolCallBody(name, arguments));
  const callReply rpc = decodeCallReply(reply.Body);
  if (rpc.Error) throw platform::Error("TideWharf: " + rpc.Error->Message);
  const toolResult result = decodeToolResult(rpc.Result);
  if (result.IsError) throw platform::Error("TideWharf tool could not complete: " + std::string(rpc.Result));
  if (!result.Structured.empty() && result.Structured != "null") return std::string(result.Structured);
  // Prose such as "all done" is not JSON and is passed over, while a text of {"a":1} is returned
  // as it stands.
  for (const contentItem& item : result.Content)
    if (item.Type == "text" && json::valid(item.Text)) return item.Text;
  return std::string(rpc.Result);
}

}  // namespace mcp
