#pragma once
// Waiting for a workflow job, and fetching, saving and opening its artifact.

#include <chrono>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "json/json.hpp"
#include "platform/context.hpp"
#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"

namespace cli {

// Polls the job every `pollInterval` until its status is "completed", then
// returns its result (valid JSON). A "failed" status is the error
// "workflow ID failed: ERROR"; cancellation ends the wait at once. When
// `terminal` is set, a status line on `notices` shows the time waited and
// the last status between polls; it is erased before this returns or
// throws, so that nothing else shares its row.
std::string waitForJob(const platform::Context& ctx, api::Client& client, const std::string& jobID,
                       std::chrono::nanoseconds pollInterval, platform::io::Writer& notices,
                       const platform::terminal::Columns& terminal);

// Downloads the artifact that `result` names, saves it as `outputPath`
// (or under its name in the working directory), says so on `notices` (the
// name terminal-safe), and with `open` hands it to xdg-open through
// `launch`. A URL outside the job's artifacts (a "." or ".." segment, also
// percent-encoded as "%2e%2E"), one holding a control character, or a name
// of its own that begins with ".", is refused before anything is fetched.
// An output FIFO is waited on for its reader until `ctx` is cancelled.
void retrieveArtifact(const platform::Context& ctx, api::Client& client, const std::string& jobID,
                      std::string_view result, const std::string& outputPath, bool open, platform::io::Writer& notices,
                      const platform::process::Launcher& launch);

// The artifact path of a job result, depth first; "" when there is none.
// An object's own artifact_url string wins over anything deeper in it, even
// when empty.
std::string findArtifact(const json::Value& result);

}  // namespace cli
