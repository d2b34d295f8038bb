/*
 * Turns each request into one JSON object and keeps its text until the journal is cleared.
 * record() builds the entry, numbers it and stores it already serialised; json() only joins the
 * stored texts. One mutex guards the list and the counter, so one thread may record while another
 * reads.
 */
#include "journal.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base64.hpp"
#include "json/json.hpp"

namespace standin {

namespace {

// Now, in RFC 3339 form in UTC with milliseconds.
std::string now() {
  using namespace std::chrono;
  const auto t = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(t);
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The request's headers as it sent them; cpp-httplib adds the addresses of
// the connection as headers of its own, which no client sent.
json::Object headers(const httplib::Request& req) {
  json::Object out;
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    // Names that differ only in case share one key: X-A: 1 then x-a: 2 gives "1, 2".
    json::Value& v = out[lower(name)];
    v = v.isString() ? json::Value(v.asString() + ", " + value) : json::Value(value);
  }
  return out;
}

}  // namespace

// Decodes each character to its code point, then checks the range; for E2 82 AC cp goes 2, 0x82,
// 0x20AC.
bool isUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    // i + n is the last byte of the sequence, so a text cut off inside a character fails here.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // Indexed by n, the smallest code point that needs that many continuation bytes: E0 80 80
    // decodes to 0, below 0x800, and is refused.
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

void Journal::record(std::string_view server, const httplib::Request& req, std::optional<std::size_t> fault) {
  // Without a '?' this is npos, and substr then takes the whole target as the path.
  const std::size_t question = req.target.find('?');
  json::Object entry{
      {"time", now()},
      {"server", server},
      {"method", req.method},
      {"path", req.target.substr(0, question)},
      {"query", question == std::string::npos ? std::string() : req.target.substr(question + 1)},
      {"headers", headers(req)},
  };
  if (isUTF8(req.body))
    entry["body"] = req.body;
  else
    entry["body_base64"] = encodeBase64(req.body);
  if (fault) entry["fault"] = *fault;
  std::lock_guard lock(mu_);
  // Numbered and appended under one lock, so seq rises in list order; the time was taken earlier
  // and may not.
  entry["seq"] = ++seq_;
  entries_.push_back(json::write(entry));
}

std::string Journal::json() const {
  std::lock_guard lock(mu_);
  std::string out = "{\"requests\":[";
  for (std::size_t i = 0; i < entries_.size(); ++i) out += (i ? "," : "") + entries_[i];
  return out + "]}";
}

void Journal::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace standin
