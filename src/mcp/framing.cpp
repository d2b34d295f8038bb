#include "mcp/framing.hpp"

#include "platform/json.hpp"

namespace mcp {

namespace json = platform::json;

const std::string_view kParseErrorReply =
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n";

namespace {

// Length of the UTF-8 sequence that starts at s[i] (a byte >= 0x80), or 0
// when it is not a valid one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(k) >= lo && byte(k) <= hi; };
  const unsigned c = byte(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) return cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2) ? 3 : 0;
  if (c >= 0xF0 && c <= 0xF4)
    return cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The raw id compacted with the writer's escapes. Bytes that are not UTF-8
// can only stand inside its strings; they become \ufffd, as the writer
// writes them, which is also what a peer that decodes the line as UTF-8
// sees in its own id.
void appendID(std::string& out, std::string_view raw) {
  const std::string compact = json::compactRaw(raw);
  out.reserve(out.size() + compact.size() + 64);
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < compact.size();) {
    if (static_cast<unsigned char>(compact[i]) < 0x80) {
      ++i;
    } else if (std::size_t n = utf8Length(compact, i)) {
      i += n;
    } else {
      out.append(compact, run, i - run).append("\\ufffd");
      run = ++i;
    }
  }
  out.append(compact, run);
}

}  // namespace

char firstByte(std::string_view json) {
  std::size_t i = json.find_first_not_of(" \t\r\n");
  return i == std::string_view::npos ? '\0' : json[i];
}

std::optional<std::string> stringMember(std::string_view object, std::string_view name) {
  auto raw = json::rawMember(object, name);
  if (!raw || *raw == "null") return "";
  if (raw->front() != '"') return std::nullopt;
  // Without escapes the string is the text between the quotes.
  if (raw->find('\\') == std::string_view::npos) return std::string(raw->substr(1, raw->size() - 2));
  return json::parse(*raw).asString();
}

request decodeRequest(std::string_view line) {
  if (!json::valid(line)) throw DecodeError("not one JSON value");
  const char first = firstByte(line);
  if (first == 'n') return {};  // the literal null
  if (first != '{') throw DecodeError("not a JSON object");
  request r;
  auto jsonrpc = stringMember(line, "jsonrpc"), method = stringMember(line, "method");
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
  appendID(out, id);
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
