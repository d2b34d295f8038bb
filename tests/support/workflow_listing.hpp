#pragma once
// The listing that `workflow run` writes with a flag error: every flag of
// the set, sorted by name, with its kind, help and default.

#include <string_view>

namespace testing_support {

inline constexpr std::string_view kWorkflowRunListing =
    "Usage of workflow run:\n"
    "  -audience string\n"
    "    \tevaluation audience shortcut\n"
    "  -goal string\n"
    "    \toutcome to complete\n"
    "  -input value\n"
    "    \tnamed dotted input path=value (repeatable)\n"
    "  -inputs string\n"
    "    \tJSON file containing named inputs\n"
    "  -max-duration int\n"
    "    \tmaximum execution seconds (default 780)\n"
    "  -max-steps int\n"
    "    \tmaximum workflow steps (default 6)\n"
    "  -open\n"
    "    \tdownload and open the final artifact; implies --wait\n"
    "  -output string\n"
    "    \tartifact output path\n"
    "  -panel-size int\n"
    "    \tpersona panel size shortcut\n"
    "  -question string\n"
    "    \tevaluation question shortcut\n"
    "  -reuse-recipe\n"
    "    \treuse compatible saved recipes (default true)\n"
    "  -save-recipe\n"
    "    \tsave successful workflow as a recipe (default true)\n"
    "  -url string\n"
    "    \tsource URL shortcut\n"
    "  -wait\n"
    "    \tpoll until terminal and fetch the result\n";

}  // namespace testing_support
