// json::parse on any bytes: it returns a value or throws ParseError, and
// agrees with valid(): what parses is valid, and what is valid parses once
// numbers beyond double range may become null.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::valid(text);
  bool parsed = false;
  try {
    json::Value v = json::parse(text);
    parsed = true;
    fuzz::check(v == json::Value(v), "a value equals its copy");
  } catch (const json::ParseError&) {}
  fuzz::check(!parsed || valid, "parse succeeds only on valid text");
  bool lenient = false;
  try {
    json::parse(text, json::OutOfRange::Null);
    lenient = true;
  } catch (const json::ParseError&) {}
  fuzz::check(lenient == valid, "with OutOfRange::Null, parse succeeds exactly on valid text");
  return 0;
}
