/*
 * Resolves a program name to a path, spawns it with its standard streams on the null device, and
 * optionally waits for it. Each failure becomes an exception: a failed lookup or spawn is thrown
 * whether or not the caller waits, a bad exit only when it does.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "platform/io.hpp"

extern char** environ;

namespace platform::process {

namespace {

// The program's full path from PATH, or "" when no executable file is found.
std::string lookPath(const std::string& program, std::string_view dirs) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : "";
  while (true) {
    // For "/usr/bin::/bin" the passes try /usr/bin, then ".", then /bin; the last entry has no
    // colon, so substr takes all that is left.
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.empty()) dir = ".";  // an empty entry means the working directory
    std::string candidate = std::string(dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args, std::string_view searchPath) {
  std::string full = lookPath(program, searchPath);
  if (full.empty()) throw Error("exec: \"" + program + "\": executable file not found in $PATH");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The child starts with default signal handling and nothing blocked, not
  // with the run's blocked interrupt signals or ignored SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv[0] is the name as the caller gave it, not the path found. The pointers borrow from
  // program and args, which outlive the spawn call.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, full.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) throw io::systemError("fork/exec", full, rc);
  return pid;
}

}  // namespace

void start(const std::string& program, const std::vector<std::string>& args, std::string_view searchPath, Wait wait) {
  pid_t pid = spawn(program, args, searchPath);
  if (wait == Wait::No) return;
  int status = 0;
  // A signal handled in this process can interrupt the wait; the child is still unreaped then, so
  // wait again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw io::systemError("wait", program, errno);
  }
  // A child that exits with 3 gives "exit status 3", one killed by SIGTERM gives "signal: 15", and
  // status 0 returns normally.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) throw Error("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) throw Error("signal: " + std::to_string(WTERMSIG(status)));
}

}  // namespace platform::process
