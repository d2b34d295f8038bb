#pragma once
// Starting other programs found on the executable search path, with their
// standard streams on the null device.

#include <string>
#include <vector>

namespace platform::process {

// Runs `program` with `args` and waits for it. Throws Error when it cannot
// be started (`exec: "NAME": executable file not found in $PATH`) or ends
// with a status other than 0 ("exit status N", "signal: N").
void runAndWait(const std::string& program, const std::vector<std::string>& args);

// Starts `program` with `args` without waiting; throws Error when it cannot
// be started. The child is reaped by nobody in particular: callers use this
// only for short-lived openers near the end of a run.
void startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::process
