#pragma once
// Starting other programs found on an executable search path, with their
// standard streams on the null device.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

enum class Wait { No, Yes };

// Starts `program` with `args`, looked up in `searchPath` (a PATH value;
// an empty entry means the working directory) unless it holds a "/". The
// child starts with default signal handling. Throws Error when it cannot be
// started (`exec: "NAME": executable file not found in $PATH`). With
// Wait::Yes, waits for it and throws Error when it ends with a status other
// than 0 ("exit status N", "signal: N"); with Wait::No the child is reaped
// by nobody in particular, so use it only for short-lived openers near the
// end of a run.
void start(const std::string& program, const std::vector<std::string>& args, std::string_view searchPath, Wait wait);

// How the front end starts programs (an opener, a browser): the seam that
// tests replace with a recorder.
using Launcher = std::function<void(const std::string& program, const std::vector<std::string>& args, Wait wait)>;

}  // namespace platform::process
