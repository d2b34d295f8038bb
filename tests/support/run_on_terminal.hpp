#pragma once
// Runs a program on a pseudo-terminal, as a person at a terminal runs it:
// standard input, output and error are all the terminal, of a given width,
// and Ctrl-C is typed on it (the terminal then interrupts the program's
// foreground process group, as it would for a person).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct TerminalOptions {
  std::vector<std::string> env;  // "NAME=value"; nothing else is inherited
  std::string cwd;               // "" keeps the current directory
  unsigned short columns = 80;
  // When set: Ctrl-C is typed once this says so of the output so far
  // (checked whenever output arrives, and about every 10 ms).
  std::function<bool(const std::string& output)> interruptWhen;
  std::chrono::seconds limit{60};  // then the program is killed
};

struct TerminalResult {
  int status = -1;     // exit status; 128+N when killed by signal N
  std::string output;  // everything the terminal received, in order (the terminal turns "\n" into "\r\n")
};

TerminalResult runOnTerminal(const std::string& path, const std::vector<std::string>& args,
                             const TerminalOptions& opts);

}  // namespace testing_support
