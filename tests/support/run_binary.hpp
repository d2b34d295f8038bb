#pragma once
// Runs a program as a user would: given arguments, environment, working
// directory and standard input; collects its output and exit status.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int status = -1;  // exit status; 128+N when killed by signal N
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

struct RunOptions {
  std::vector<std::string> env;  // "NAME=value"; nothing else is inherited
  std::string cwd;               // "" keeps the current directory
  std::string input;             // written to standard input, then closed
  bool closeStdout = false;      // standard output is a pipe whose reader is gone
  bool holdStdin = false;        // standard input stays open (and empty after `input`) until the end
  // When set: send `signal` once `signalWhen` (checked about every 10 ms)
  // says so, or at once when it is empty.
  int signal = 0;
  std::function<bool()> signalWhen;
  // When set (and signalWhen is not): send `signal` this long after the
  // program has blocked it, that is, once its signal watcher is up; a slow
  // start (a sanitizer build on a busy machine) cannot then end it early.
  std::optional<std::chrono::milliseconds> signalAfterWatched;
};

RunResult runBinary(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts);

// The argument and environment vectors of execve, pointing into `args` and
// `env`. Made before fork: after it, a child of a threaded process may only
// make calls that are safe there, and allocating is not one of them.
struct ExecVectors {
  ExecVectors(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// PATH and HOME of this process, as NAME=value entries, for RunOptions::env.
std::vector<std::string> baseEnv();

// Options whose environment is baseEnv() plus `extra`.
RunOptions withEnv(const std::vector<std::string>& extra);

}  // namespace testing_support
