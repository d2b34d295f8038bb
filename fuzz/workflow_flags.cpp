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
#include "platform/io.hpp"
#include "platform/json.hpp"

namespace json = platform::json;

namespace {

bool namesInputsFile(std::string_view word) {
  std::string_view name = word.substr(0, word.find('='));
  return name == "-inputs" || name == "--inputs";
}

// inputs.evaluation.panel_size of a request body, or null.
template <typename V>
V* panelSize(V& body) {
  auto member = [](V* v, const std::string& key) -> V* {
    if (v == nullptr || !v->isObject()) return nullptr;
    auto& o = v->asObject();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
  };
  return member(member(member(&body, "inputs"), "evaluation"), "panel_size");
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
  // --panel-size is held as an exact integer and written with all its
  // digits; read back it is a double, whose shortest digits differ beyond
  // 2^53 (an octal 002000000015400000000 is 2^55 + 1811939328). It must
  // read back as the nearest double, and is put back exact to compare.
  if (const json::Value* size = panelSize(s.body)) {
    json::Value* read = panelSize(back);
    fuzz::check(size->isInteger() && read != nullptr && read->isNumber() &&
                    read->asNumber() == static_cast<double>(size->asInteger()),
                "panel_size reads back as the nearest double", body);
    *read = size->asInteger();
  }
  fuzz::check(json::write(back) == body || body.find("\\ufffd") != std::string::npos,
              "the request body reads back as itself", body);
  return 0;
}
