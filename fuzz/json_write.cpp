// The writer round trip: what the writer writes reads back as a value that
// is written as the same bytes, compact or indented.
// compactRaw of valid text reads back as the text's value. Copying,
// assigning and moving keep what a value holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value v;
  try {
    v = json::parse(text);
  } catch (const json::ParseError&) {
    return 0;
  }
  for (json::Indent indent : {json::Indent::None, json::Indent::TwoSpaces}) {
    // Bytes that are not UTF-8 are written as \ufffd and read back as
    // U+FFFD, which is written as it is: the bytes settle after one round.
    std::string once = json::write(v, indent);
    json::Value back = json::parse(once);
    std::string twice = json::write(back, indent);
    if (once.find("\\ufffd") == std::string::npos)
      fuzz::check(twice == once, "writing what was read back gives the same bytes", once);
    fuzz::check(json::parse(twice) == back, "written text reads back as the same value", twice);
    fuzz::check(json::write(json::parse(twice), indent) == twice, "the bytes settle after one round", twice);
  }
  std::string compact = json::compactRaw(text);
  fuzz::check(json::parse(compact) == v, "compactRaw keeps the value", compact);
  // A value assigned a part of itself, and moved on.
  json::Value copy = v;
  const json::Value* part = nullptr;
  if (copy.isArray() && !copy.asArray().empty()) part = &copy.asArray().back();
  if (copy.isObject() && !copy.asObject().empty()) part = &copy.asObject().begin()->second;
  if (part) {
    std::string want = json::write(*part);
    copy = *part;
    fuzz::check(json::write(copy) == want, "a value assigned a part of itself holds that part", want);
    json::Value moved = std::move(copy);
    fuzz::check(json::write(moved) == want, "a moved value holds what it held", want);
  }
  return 0;
}
