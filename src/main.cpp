// Process entry: signals, the run context and the exit status.

#include <signal.h>

#include <string>
#include <vector>

#include "cli/app.hpp"
#include "platform/context.hpp"
#include "platform/io.hpp"

int main(int argc, char** argv) {
  // A closed pipe becomes a write error that the command reports.
  signal(SIGPIPE, SIG_IGN);
  platform::SignalWatcher signals;  // before any other thread exists
  platform::io::FdWriter out(1, "/dev/stdout");
  platform::io::FdWriter err(2, "/dev/stderr");
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::Main(signals.context(), args, out, err);
}
