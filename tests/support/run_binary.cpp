/*
 * Runs a program as a child process and collects its output, exit status and running time.
 * runBinary() wires three pipes, forks and executes, then drains both output pipes in one poll
 * loop, so that neither can fill up and block the child. The same loop decides when to send the
 * requested signal, if it was not sent at once. The child is reaped after both streams have ended.
 */
#include "support/run_binary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace testing_support {

std::vector<std::string> baseEnv() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  // Sanitizer settings reach the child so that its reports fail the test.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

RunOptions withEnv(const std::vector<std::string>& extra) {
  RunOptions o;
  o.env = baseEnv();
  // Nothing is replaced: a name that is also in the base appears twice, the inherited entry first.
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  return o;
}

namespace {

// Whether process `pid` has `sig` blocked (its SigBlk line in /proc).
bool blocks(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    // Signal n is bit n-1 of the hexadecimal mask: SIGTERM, 15, is blocked when bit 14 is set, as
    // in 4000.
    return (mask >> (sig - 1)) & 1;
  }
  return false;
}

}  // namespace

// The arrays point into the caller's strings, which must outlive this object and stay unchanged.
// Each ends with the null pointer that execve needs.
ExecVectors::ExecVectors(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
}

RunResult runBinary(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Built before the fork, so the child need not allocate memory, which could deadlock if another
  // thread held the allocator's lock.
  const ExecVectors exec(path, args, opts.env);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, so the program keeps 0, 1 and 2 while the original
    // pipe ends vanish at execve.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    // Signals blocked or ignored by the test runner must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(path.c_str(), exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  // The parent must drop its copies of the write ends, or the reads below would never see end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // With no reader left, the child's writes to standard output fail with SIGPIPE or EPIPE.
  if (opts.closeStdout) {
    close(out[0]);
    out[0] = -1;
  }
  // Standard input is small in tests; a pipe buffer holds it.
  if (!opts.input.empty()) {
    ssize_t ignored = write(in[1], opts.input.data(), opts.input.size());
    (void)ignored;
  }
  if (!opts.holdStdin) close(in[1]);

  RunResult r;
  bool signalled = opts.signal == 0;
  std::optional<std::chrono::steady_clock::time_point> watchedSince;
  // signalWhen decides alone when it is set. Otherwise the clock starts when the child is first
  // seen to have the signal blocked, and the signal is due signalAfterWatched later.
  auto ready = [&] {
    if (opts.signalWhen) return opts.signalWhen();
    if (!watchedSince && blocks(pid, opts.signal)) watchedSince = std::chrono::steady_clock::now();
    return watchedSince && std::chrono::steady_clock::now() - *watchedSince >= *opts.signalAfterWatched;
  };
  if (!signalled && !opts.signalWhen && !opts.signalAfterWatched) {
    kill(pid, opts.signal);
    signalled = true;
  }
  std::vector<pollfd> fds;
  if (out[0] >= 0) fds.push_back({out[0], POLLIN, 0});
  fds.push_back({err[0], POLLIN, 0});
  while (!fds.empty()) {
    // The 10 ms limit lets ready() be asked again even while the child prints nothing.
    poll(fds.data(), fds.size(), 10);
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents) {
        char buf[65536];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (fds[i].fd == err[0] ? r.err : r.out).append(buf, static_cast<size_t>(n));
        } else {
          // End of file or a read error retires the pipe; i stays, since erase moved the next
          // entry into its place.
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<long>(i));
          continue;
        }
      }
      ++i;
    }
    if (!signalled && ready()) {
      kill(pid, opts.signal);
      signalled = true;
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A held standard input stays open until the child has exited, so it never sees end of file
  // there.
  if (opts.holdStdin) close(in[1]);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Death by signal is reported as shells do: SIGTERM, 15, gives 143.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

}  // namespace testing_support
