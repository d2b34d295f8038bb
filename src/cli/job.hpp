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

// Where a command tells a person how it is getting on: standard error, and
// when that is a terminal, its width, for a status line there.
struct Notices {
  platform::io::Writer& out;
  platform::terminal::Columns terminal;  // empty: not a terminal
};

// Whether a saved artifact is handed to xdg-open.
enum class OpenArtifact { No, Yes };

// A job to wait for, and what to do with its artifact.
struct JobRequest {
  std::string jobID;
  std::string output;  // where the artifact goes; "": under its own name, when it is wanted
  OpenArtifact open = OpenArtifact::No;

  // Whether the artifact is fetched at all: to be saved, or opened.
  bool wantsArtifact() const { return open == OpenArtifact::Yes || !output.empty(); }
};

// Polls the job every `pollInterval` until its status is "completed", then
// returns its result (valid JSON). A "failed" status is the error
// "workflow ID failed: ERROR"; cancellation ends the wait at once. At a
// terminal, a status line shows the time waited and the last status
// between polls; it is erased before this returns or throws, so that
// nothing else shares its row.
std::string waitForJob(const platform::Context& ctx, api::Client& client, const std::string& jobID,
                       std::chrono::nanoseconds pollInterval, const Notices& notices);

// Downloads the artifact that `result` names, saves it as `job.output`
// (or under its name in the working directory), says so on the notices'
// stream (the name terminal-safe), and with OpenArtifact::Yes hands it to
// xdg-open through `launch`. A URL outside the job's artifacts (a "." or
// ".." segment, also percent-encoded as "%2e%2E"), one holding a control
// character, or a name of its own that begins with ".", is refused before
// anything is fetched. At a terminal, the status line shows the download
// as it arrives (bytes so far, the whole size when the reply gives it, the
// rate), erased before the file is saved. An output FIFO is waited on for
// its reader until `ctx` is cancelled.
void retrieveArtifact(const platform::Context& ctx, api::Client& client, const JobRequest& job, std::string_view result,
                      const Notices& notices, const platform::process::Launcher& launch);

// The artifact path of a job result, depth first; "" when there is none.
// An object's own artifact_url string wins over anything deeper in it, even
// when empty.
std::string findArtifact(const json::Value& result);

}  // namespace cli
