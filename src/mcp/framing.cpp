#include "mcp/framing.hpp"

#include "json/json.hpp"
#include "platform/line_reader.hpp"
#include "platform/text.hpp"

namespace mcp {

namespace {

// A reply buffer larger than this is given back after its message is
// written, so that one large reply does not stay resident.
constexpr std::size_t kKeptReply = 1 << 20;

// Gathered replies are written once they reach this size, so that a long
// burst of requests is answered in steady writes (a pipe holds 64 KiB).
constexpr std::size_t kGathered = 64 * 1024;

}  // namespace

const std::string_view kParseErrorReply =
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n";

request decodeRequest(std::string_view line) {
  if (!json::valid(line)) throw DecodeError("not one JSON value");
  const auto kind = json::kindOf(line);
  if (kind == json::Value::Kind::Null) return {};  // the literal null
  if (kind != json::Value::Kind::Object) throw DecodeError("not a JSON object");
  static constexpr std::string_view kMembers[] = {"jsonrpc", "method", "id", "params"};
  std::optional<std::string_view> raw[std::size(kMembers)];
  json::rawMembers(line, kMembers, raw);
  auto jsonrpc = json::stringOf(raw[0]), method = json::stringOf(raw[1]);
  if (!jsonrpc || !method) throw DecodeError("jsonrpc and method must be strings");
  request r;
  r.JSONRPC = std::move(*jsonrpc);
  r.Method = std::move(*method);
  r.ID = raw[2].value_or("");
  r.Params = raw[3].value_or("");
  return r;
}

std::string traceID(std::string_view id) {
  constexpr std::size_t kShown = 64;
  if (id.size() <= kShown) return std::string(id);
  return std::string(id.substr(0, kShown)) + "...";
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

void Replies::addParseError() {
  text_ += kParseErrorReply;
  parseErrors_ += kParseErrorReply.size();
}

void Replies::flush() {
  if (text_.empty()) return;
  const bool parseErrorsOnly = text_.size() == parseErrors_;
  try {
    out_.write(text_);
  } catch (const platform::Error&) {
    if (!parseErrorsOnly || failedParseErrorReply_ == FailedParseErrorReply::EndsServing) throw;
  }
  text_.clear();
  parseErrors_ = 0;
  if (text_.capacity() > kKeptReply) std::string().swap(text_);
}

void serveLines(platform::io::Reader& in, platform::io::Writer& out, LineText text,
                FailedParseErrorReply failedParseErrorReply, const RequestHandler& handle) {
  platform::io::LineReader lines(in);
  Replies replies(out, failedParseErrorReply);
  // A context that is never cancelled: see the contract.
  for (;;) {
    // Before next() can wait for input (or fail reading it), everything
    // gathered goes out.
    if (!lines.ready()) replies.flush();
    const std::optional<std::string_view> line = lines.next(platform::Context());
    if (!line) break;
    const std::string_view trimmed = platform::text::trimSpace(*line);
    if (trimmed.empty()) continue;
    const std::string_view message = text == LineText::Trimmed ? trimmed : *line;
    request req;
    try {
      req = decodeRequest(message);
    } catch (const platform::Error&) {
      replies.addParseError();
      continue;
    }
    if (req.ID.empty()) continue;  // a notification: never answered
    handle(req, message, replies);
    if (replies.text().size() >= kGathered) replies.flush();
  }
  replies.flush();
}

}  // namespace mcp
