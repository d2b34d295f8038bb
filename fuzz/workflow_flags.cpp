// The workflow run flag set on any argument vector (the input's
// NUL-separated words): the words become a request body or an error
// derived from platform::Error, never anything else, and the body is
// written as valid JSON that reads back as itself. --inputs is left out:
// it names a file to read, and the fuzzer's words would name any file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/workflow.hpp"
#include "fuzz/fuzz_check.hpp"
#include "json/json.hpp"
#include "platform/io.hpp"

namespace {

bool namesInputsFile(std::string_view word) {
  std::string_view name = word.substr(0, word.find('='));
  return name == "-inputs" || name == "--inputs";
}

// The members that the integer flags fill (--max-steps, --max-duration,
// --panel-size). They are held as exact integers and written with all
// their digits; read back they are doubles, whose shortest digits differ
// beyond 2^53 (an octal --panel-size 002000000015400000000 is
// 2^55 + 1811939328).
const std::vector<std::vector<std::string>> kIntegerMembers = {
    {"max_steps"}, {"max_duration_seconds"}, {"inputs", "evaluation", "panel_size"}};

// The member at `path` of a request body, or null.
template <typename V>
V* memberAt(V& body, const std::vector<std::string>& path) {
  V* v = &body;
  for (const std::string& key : path) {
    if (!v->isObject()) return nullptr;
    auto& o = v->asObject();
    auto it = o.find(key);
    if (it == o.end()) return nullptr;
    v = &it->second;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  cli::Args args;
  while (!rest.empty()) {
    std::size_t nul = rest.find('\0');
    std::string_view word = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (namesInputsFile(word)) continue;
    args.emplace_back(word);
  }
  platform::io::StringWriter errors;
  cli::Submission s;
  try {
    s = cli::parseSubmission({}, "run", args, errors);
  } catch (const platform::Error&) {
    return 0;
  }
  fuzz::check(s.path == "/workflow/run", "a run goes to /workflow/run");
  fuzz::check(s.body.isObject() && s.body.find("goal") && s.body.find("inputs"), "the body has a goal and inputs");
  std::string body = json::write(s.body);
  fuzz::check(json::valid(body), "the request body is valid JSON", body);
  json::Value back = json::parse(body);
  // Each integer must read back as its nearest double; it is put back
  // exact to compare the rest.
  for (const auto& path : kIntegerMembers) {
    const json::Value* exact = memberAt(s.body, path);
    if (exact == nullptr || !exact->isInteger()) continue;
    json::Value* read = memberAt(back, path);
    fuzz::check(read != nullptr && read->isNumber() && read->asNumber() == static_cast<double>(exact->asInteger()),
                "an integer flag reads back as the nearest double", body);
    *read = exact->asInteger();
  }
  fuzz::check(json::write(back) == body || body.find("\\ufffd") != std::string::npos,
              "the request body reads back as itself", body);
  return 0;
}
