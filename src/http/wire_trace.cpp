/*
 * Turns libcurl's debug events into trace lines with secrets replaced. onDebug hands each event to
 * take, which writes headers and libcurl's own text at once but gathers body bytes in sent_ and
 * received_. A body is written by flush when an event of another kind shows that it is over, or by
 * finish at the end, so finish has to come after the last event. The redact functions keep no
 * state: they scan text without fully parsing it, so they also work on a body that was cut short.
 */
#include "http/wire_trace.hpp"

#include <algorithm>
#include <array>

#include "platform/text.hpp"

namespace http {

namespace {

using platform::text::equalFold;
using platform::trace::kRedacted;

constexpr std::array<std::string_view, 4> kSecretMembers = {"access_token", "refresh_token", "id_token", "device_code"};
// "code" is looked for in forms only; a JSON member of that name is shown. Both lists are matched
// exactly, letter case included.
constexpr std::array<std::string_view, 3> kSecretFields = {"refresh_token", "device_code", "code"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The JSON string token that begins at s[i] (a quotation mark): its end
// (past the closing mark, or s.size() when it is cut short) and its text
// with the escapes of ASCII characters decoded, enough to know a name.
std::size_t stringEnd(std::string_view s, std::size_t i, std::string* text) {
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return i + 1;
    if (c != '\\') {
      if (text) *text += c;
      continue;
    }
    if (++i >= s.size()) break;
    if (s[i] == 'u' && i + 4 < s.size()) {
      int v = 0;
      for (int k = 1; k <= 4; ++k) v = v * 16 + std::max(0, platform::text::hexDigit(s[i + k]));
      if (text) *text += v < 0x80 ? static_cast<char>(v) : '?';
      i += 4;
    } else if (text) {
      *text += s[i];
    }
  }
  return s.size();
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && blank(s[i])) ++i;
  return i;
}

}  // namespace

std::string redactHeader(std::string_view line) {
  const std::size_t colon = line.find(':');
  // A request or status line such as "HTTP/1.1 200 OK" has no colon and passes unchanged.
  if (colon == std::string_view::npos) return std::string(line);
  const std::string_view name = line.substr(0, colon);
  const bool credentials = equalFold(name, "Authorization") || equalFold(name, "Proxy-Authorization");
  if (!credentials && !equalFold(name, "Cookie") && !equalFold(name, "Set-Cookie")) return std::string(line);
  std::size_t start = skipBlanks(line, colon + 1);
  if (credentials) {
    // The scheme ("Bearer", "Basic") says what kind of credentials went.
    const std::size_t space = line.find(' ', start);
    // In "Authorization: Bearer abc" start moves from 15 to 22, leaving "Authorization: Bearer
    // [redacted]". Without a space after the scheme the whole value is replaced.
    if (space != std::string_view::npos) start = space + 1;
  }
  return std::string(line.substr(0, start)) + std::string(kRedacted);
}

std::string redactJSONMembers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    std::string name;
    const std::size_t end = stringEnd(s, i, &name);
    out.append(s.substr(i, end - i));
    i = end;
    const std::size_t colon = skipBlanks(s, i);
    // A string counts as a member name only when a colon follows. Otherwise scanning resumes right
    // after it, and the blanks or colon are copied by the next rounds.
    if (colon >= s.size() || s[colon] != ':' || !among(kSecretMembers, name)) continue;
    const std::size_t value = skipBlanks(s, colon + 1);
    out.append(s.substr(i, value - i));
    if (value >= s.size()) break;
    if (s[value] == '"') {
      out += '"';
      out += kRedacted;
      out += '"';
      // Skips the real value, escaped quotation marks included. When the value is cut short this
      // is the end of the text, though the closing mark has been written all the same.
      i = stringEnd(s, value, nullptr);
    } else if (s[value] == '{' || s[value] == '[') {
      i = value;  // no token is a container; what is in it is scanned as usual
    } else {
      out += kRedacted;
      i = value;
      while (i < s.size() && !blank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    }
  }
  return out;
}

std::string redactFormFields(std::string_view body) {
  std::string out;
  // The bound is <= so that the empty field after a trailing '&' still gets its turn; the break
  // below ends the loop.
  for (std::size_t start = 0; start <= body.size();) {
    std::size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    const std::string_view field = body.substr(start, amp - start);
    const std::size_t eq = field.find('=');
    std::string name = platform::text::percentDecode(field.substr(0, eq));
    std::replace(name.begin(), name.end(), '+', ' ');
    if (eq != std::string_view::npos && among(kSecretFields, name)) {
      out.append(field.substr(0, eq + 1));
      out += kRedacted;
    } else {
      out.append(field);
    }
    if (amp == body.size()) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

std::string redactURLPasswords(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    std::size_t end = text.find_first_of("/?#'\" \t", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view authority = text.substr(start, end - start);
    // The last '@' ends the user information, so a password that itself holds '@' is covered
    // whole. A colon beyond it belongs to a port, as in "user@host:80".
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) continue;
    out.append(text.substr(done, start + colon + 1 - done));
    out += kRedacted;
    done = start + at;
  }
  out.append(text.substr(done));
  return out;
}

int WireTrace::onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
  // Nothing may unwind through libcurl; a line lost is no failure.
  try {
    static_cast<WireTrace*>(self)->take(type, std::string_view(data, size));
  } catch (...) {}
  return 0;
}

void WireTrace::take(curl_infotype type, std::string_view data) {
  switch (type) {
    case CURLINFO_DATA_OUT:
    case CURLINFO_DATA_IN: {
      Body& body = type == CURLINFO_DATA_OUT ? sent_ : received_;
      // Pieces are joined before any redaction, since a token may be split between two of them.
      // Only the first kShownBody bytes are kept, while size counts all.
      if (body.kept.size() < kShownBody) body.kept.append(data.substr(0, kShownBody - body.kept.size()));
      body.size += data.size();
      return;
    }
    case CURLINFO_TEXT:
      // Held bodies go out first, so that the trace keeps the order of the exchange.
      flush(sent_, form_);
      flush(received_, Form::No);
      while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.remove_suffix(1);
      sink_.line("* " + redactURLPasswords(data));
      return;
    case CURLINFO_HEADER_OUT:
      flush(sent_, form_);
      flush(received_, Form::No);
      headers('>', data);
      return;
    case CURLINFO_HEADER_IN:
      flush(sent_, form_);
      headers('<', data);
      return;
    default: return;  // TLS records: their content is what the lines above show
  }
}

void WireTrace::headers(char mark, std::string_view block) {
  // A request's headers come as one block, a reply's one line at a time;
  // each ends with CRLF, and the blank line ends the headers.
  while (!block.empty()) {
    std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    sink_.line(line.empty() ? std::string(1, mark) : std::string(1, mark) + " " + redactHeader(line));
  }
}

void WireTrace::flush(Body& body, Form form) {
  // Makes it harmless to flush on every event, whether or not a body came before.
  if (body.size == 0) return;
  const bool cut = body.size > body.kept.size();
  // Bytes from 0x80 up pass as text, so UTF-8 is shown; only control characters other than tab and
  // line ends make a body binary.
  const bool binary = std::any_of(body.kept.begin(), body.kept.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
  });
  const std::string what = body.mark == '>' ? " bytes of body sent" : " bytes of body received";
  if (binary) {
    sink_.line("* " + std::to_string(body.size) + what + ", not shown: not text");
  } else {
    // Redacted before it is split into lines, because a value may stand on a later line than its
    // name.
    std::string text = redactJSONMembers(body.kept);
    if (form == Form::Yes) text = redactFormFields(text);
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      sink_.line(std::string(1, body.mark) + " " + std::string(line));
    }
    // For 5000 bytes received this ends "5000 bytes of body received, the first 4096 shown".
    sink_.line("* " + std::to_string(body.size) + what +
               (cut ? ", the first " + std::to_string(body.kept.size()) + " shown" : ""));
  }
  // Starts afresh, as one exchange can carry several bodies, for instance across redirects.
  body.kept.clear();
  body.size = 0;
}

void WireTrace::finish() {
  flush(sent_, form_);
  flush(received_, Form::No);
}

}  // namespace http
