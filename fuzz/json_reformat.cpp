// reformat against valid, parse and write: it succeeds exactly where
// parse() does, fails with parse()'s message otherwise (and then hands
// nothing on), and writes byte for byte what write(parse()) writes; and a
// Reformatter given the text in parts (cut every few bytes, moved each
// time) gives what reformat gives.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "json/json.hpp"

namespace {

// The output, or the error message with `failed` set.
std::string reformatted(std::string_view text, json::Indent indent, bool& failed) {
  std::string out;
  failed = false;
  try {
    json::reformat(text, indent, [&](std::string_view piece) { out += piece; });
  } catch (const json::ParseError& e) {
    fuzz::check(out.empty(), "reformat hands nothing on before an error");
    failed = true;
    return e.what();
  }
  return out;
}

// reformatted() through a Reformatter that is given the text in parts of
// `part` bytes, each prefix in a string of its own.
std::string inParts(std::string_view text, json::Indent indent, std::size_t part, bool& failed) {
  json::Reformatter r(1);
  for (std::size_t cut = 0; cut < text.size(); cut += part) r.advance(std::string(text.substr(0, cut)));
  std::string out;
  failed = false;
  try {
    r.write(std::string(text), indent, [&](std::string_view piece) { out += piece; });
  } catch (const json::ParseError& e) {
    fuzz::check(out.empty(), "a Reformatter hands nothing on before an error");
    failed = true;
    return e.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::valid(text);
  json::Value v;
  std::string parseError;
  try {
    v = json::parse(text);
  } catch (const json::ParseError& e) {
    parseError = e.what();
  }
  for (json::Indent indent : {json::Indent::None, json::Indent::TwoSpaces}) {
    bool failed;
    std::string out = reformatted(text, indent, failed);
    bool failedInParts;
    const std::size_t part = 1 + (size > 0 ? data[size - 1] % 16 : 0);
    fuzz::check(inParts(text, indent, part, failedInParts) == out && failedInParts == failed,
                "a Reformatter given the text in parts gives what reformat gives", out);
    if (!valid) {
      fuzz::check(failed, "reformat fails on invalid text");
      fuzz::check(out == parseError, "reformat fails with parse's message", out + "\n" + parseError);
      continue;
    }
    if (!parseError.empty()) {  // valid, with a number beyond double range
      fuzz::check(failed && out == parseError, "reformat fails as parse does on a huge number", out);
      continue;
    }
    fuzz::check(!failed, "reformat succeeds on valid text", out);
    std::string want = json::write(v, indent);
    fuzz::check(out == want, "reformat writes what write(parse()) writes", out + "\n" + want);
    fuzz::check(json::parse(out) == json::parse(want), "reformat's output reads back as write(parse())'s does", out);
  }
  return 0;
}
