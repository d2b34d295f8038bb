#include "support/run_on_terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/run_binary.hpp"

namespace testing_support {

TerminalResult runOnTerminal(const std::string& path, const std::vector<std::string>& args,
                             const TerminalOptions& opts) {
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a child of a threaded process.
  const ExecVectors exec(path, args, opts.env);
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = opts.columns;

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    execve(path.c_str(), exec.argv.data(), exec.envp.data());
    _exit(127);
  }

  TerminalResult r;
  bool interrupted = !opts.interruptWhen;
  const auto deadline = std::chrono::steady_clock::now() + opts.limit;
  for (;;) {
    pollfd fd{master, POLLIN, 0};
    poll(&fd, 1, 10);
    if (fd.revents != 0) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      // EIO: the program and every process it started have closed the terminal.
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
      if (n > 0) r.output.append(buf, static_cast<size_t>(n));
    }
    if (!interrupted && opts.interruptWhen(r.output)) {
      const char ctrlC = 0x03;
      if (write(master, &ctrlC, 1) == 1) interrupted = true;
    }
    if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace testing_support
